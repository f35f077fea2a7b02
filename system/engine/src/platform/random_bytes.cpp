#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool random_fill(void* out, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(out);
    // The source hands out at most 32 MiB a call, and a signal may cut a wait
    // for it short.
    for (size_t got = 0; got < length;) {
        ssize_t n = getrandom(p + got, length - got, 0);
        if (n >= 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            return false;
    }
    return true;
}
