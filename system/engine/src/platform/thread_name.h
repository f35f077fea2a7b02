// Names the calling thread (at most 15 characters show), so that the engine's
// threads can be told apart from outside (ps, /proc, the benchmarks).
#pragma once

void platform_name_thread(const char* name);
