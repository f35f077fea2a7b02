// A file without a name for a test's bytes: made in /tmp and unlinked at
// once, so it goes with its descriptor whatever the test does.
#pragma once

#include <unistd.h>

#include <cstdlib>

inline int scratch_fd() {
    char path[] = "/tmp/kelvo_testXXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
}
