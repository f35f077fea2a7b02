// "pad" images: a given number of bytes of one value, to fill a partition.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/fd_io.h"
#include "release/config_dir.h"
#include "release/generators.h"

int image_generate_pad(const Json::Value& entry, int fd) {
    const Json::Value& pad = entry["pad"];
    uint64_t size = 0, value = 0;
    // The size must read and lie between 1 byte and 2^32 bytes, inclusive. The value must read
    // within 0xFF, since it is the one byte written throughout.
    if (!pad.isObject() || !release_read_size(pad["size"], size).empty() || size == 0 || size > (1ull << 32) ||
        !release_read_number(pad["value"], 0xFF, value).empty()) {
        printf("error: pad image \"%s\" needs a \"size\" of 1 byte to 4 GiB and a byte \"value\".\n",
               entry["name"].asString().c_str());
        return -1;
    }
    // A 64 KiB block of that byte is written over and over, and the last write takes only the
    // rest: 100000 bytes go out as 65536 then 34464.
    std::vector<uint8_t> block(64 << 10, static_cast<uint8_t>(value));
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size()));
        if (!fd_write_all(fd, block.data(), n)) return -1;
        done += n;
    }
    return 0;
}
