// The arguments of a benchmark: --help prints its usage and ends it, an
// argument it does not take is refused with the usage, and the run says how
// long it will take before it starts.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// -1 to go on; otherwise the exit code: 0 after the usage for --help or -h,
// 2 after "unknown option" and the usage for any other argument starting
// with "-", or when more than max_args arguments are given.
inline int help_or_refusal(int argc, char** argv, int max_args, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            fprintf(stderr, "unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    if (argc - 1 > max_args) {
        fprintf(stderr, "too many arguments\n%s", usage);
        return 2;
    }
    return -1;
}

// A decimal whole number in [lo, hi]; false (after a line naming the
// argument) for anything else.
inline bool number_arg(const char* text, const char* what, unsigned long long lo, unsigned long long hi,
                       unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
    if (!end || *end || errno || v < lo || v > hi) {
        fprintf(stderr, "%s: %s is not a whole number from %llu to %llu\n", what, text, lo, hi);
        return false;
    }
    out = v;
    return true;
}

// Said before the run starts.
inline void announce(double seconds) {
    if (seconds < 90)
        printf("this takes about %.0f s\n", seconds < 1 ? 1 : seconds);
    else
        printf("this takes about %.0f min\n", seconds / 60);
    fflush(stdout);
}

}  // namespace bench
