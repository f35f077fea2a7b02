// Random bytes from the system's source, for values a device must never see
// twice (the random part of a fuse image). Nothing is kept between calls.
#pragma once

#include <cstddef>

// Any thread. Fills `length` bytes at `out` from the system's random source,
// waiting until that source is ready; false (errno set) when it cannot.
bool random_fill(void* out, size_t length);
