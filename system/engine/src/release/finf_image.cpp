/*
 * Writes the "finf" image: for each flash of the release, a 144-byte header followed by one
 * 72-byte row per device, with every number stored little-endian. image_generate_finf walks the
 * flashes in order and calls image_write_finf for each one. image_write_finf checks the device
 * IDs, erased value and sizes, printing an error line and returning -1 on the first value that
 * does not read. Once the header is written, it stores the values as recorded back into the
 * flash's JSON, so later readers see the same numbers.
 */
#include "release/finf_image.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fd_io.h"
#include "release/config_dir.h"
#include "release/generators.h"

namespace {

// Least significant byte first: put16(at, 0x1234) stores 0x34, then 0x12.
void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The numbers the record holds say which flash and which member they came
// from when they do not read: the factory's own line names only the image.
bool parse_member(const Json::Value& flash, const Json::Value& owner, const char* key, uint64_t limit,
                  uint64_t& out) {
    const std::string why = release_read_number(owner[key], limit, out);
    if (why.empty()) return true;
    std::string device = " of";
    // Flash-level keys are passed with owner being flash itself, so the address comparison adds
    // the device name only for device members.
    if (&owner != &flash) device = " of device \"" + owner["name"].asString() + "\" in";
    printf("error: \"%s\" %s%s flash config \"%s\" %s.\n", key, release_value_text(owner[key]).c_str(),
           device.c_str(), flash["name"].asString().c_str(), why.c_str());
    return false;
}

bool parse_device_ids(const Json::Value& flash, const Json::Value& device, uint16_t& vendor, uint16_t& product) {
    uint64_t v, d;
    if (!parse_member(flash, device, "vendorId", 0xFFFF, v)) return false;
    if (!parse_member(flash, device, "deviceId", 0xFFFF, d)) return false;
    vendor = static_cast<uint16_t>(v);
    product = static_cast<uint16_t>(d);
    return true;
}

// Zero-fills the field first; a text of `size` bytes or more keeps only its first `size` bytes,
// with no terminating zero.
void copy_name(uint8_t* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.c_str(), std::min(size, strlen(text.c_str())));
}

}  // namespace

int image_write_finf(Json::Value& flash, int fd, int more) {
    const Json::Value& devices = flash["devices"];
    if (!devices.isArray() || devices.empty()) {
        printf("error: flash config \"%s\" lists no \"devices\".\n", flash["name"].asString().c_str());
        return -1;
    }

    // Zero-initialised, so the bytes no field covers (124–127, 138–139) stay zero.
    uint8_t header[kFinfHeaderSize] = {};
    put32(header, kFinfMagic);
    copy_name(header + 8, 64, devices[0]["name"].asString());
    copy_name(header + 72, 32, flash["type"].asString());
    uint16_t vendor, product;
    // The header carries the first device's IDs; that device is parsed again for its own row
    // below.
    if (!parse_device_ids(flash, devices[0], vendor, product)) return -1;
    put16(header + 4, vendor);
    put16(header + 6, product);
    uint64_t erased;
    if (!parse_member(flash, flash, "erasedValue", 0xFFFFFFFFu, erased)) return -1;
    // Up to 32 bits are accepted, but only the low byte is recorded: 0x1FF is stored as 0xFF.
    const uint8_t erased_byte = static_cast<uint8_t>(erased);

    // The record keeps 32 bits of the geometry (a larger size would wrap to
    // another one) and 64 of the flash's size.
    static const char* const kSizes[] = {"minIoSize", "pebSize", "pageSize", "sectorSize", "blockSize", "flashSize"};
    uint64_t sizes[6];
    for (int i = 0; i < 6; ++i) {
        std::string why = release_read_size(flash[kSizes[i]], sizes[i]);
        // Only the five geometry sizes get the geometry check; flashSize only has to read as a
        // size.
        if (why.empty() && i < 5) why = release_geometry_why(sizes[i]);
        if (!why.empty()) {
            printf("error: \"%s\" %s of flash config \"%s\" %s.\n", kSizes[i],
                   release_value_text(flash[kSizes[i]]).c_str(), flash["name"].asString().c_str(), why.c_str());
            return -1;
        }
        if (i < 5) put32(header + 104 + 4 * i, static_cast<uint32_t>(sizes[i]));
    }
    const uint64_t flash_size = sizes[5];
    put64(header + 128, flash_size);
    header[136] = erased_byte;
    header[137] = more ? 1 : 0;
    put32(header + 140, devices.size());
    if (!fd_write_all(fd, header, sizeof header)) return -1;

    // Writes back the truncated values, so 0x1FF becomes 255 here too.
    flash["erasedValue"] = Json::UInt(erased_byte);
    for (int i = 0; i < 5; ++i) flash[kSizes[i]] = Json::UInt(static_cast<uint32_t>(sizes[i]));
    flash["flashSize"] = Json::UInt64(flash_size);

    // Reused for every device; each field it sets is rewritten per device, so bytes 4–7 stay zero.
    uint8_t row[kFinfRowSize] = {};
    for (Json::Value& device : flash["devices"]) {
        if (!parse_device_ids(flash, device, vendor, product)) return -1;
        put16(row, vendor);
        put16(row + 2, product);
        copy_name(row + 8, 64, device["name"].asString());
        device["vendorId"] = Json::UInt(vendor);
        device["deviceId"] = Json::UInt(product);
        if (!fd_write_all(fd, row, sizeof row)) return -1;
    }
    return 0;
}

int image_generate_finf(Release& release, int fd) {
    Json::Value& flashes = release.description["flashes"];
    // A value that is not a list gives n = 0: nothing is written and the call returns 0.
    Json::ArrayIndex n = release_is_list(flashes, "flashes") ? flashes.size() : 0;
    for (Json::ArrayIndex i = 0; i < n; ++i)
        if (image_write_finf(flashes[i]["flash"], fd, i + 1 < n ? 1 : 0) != 0) return -1;
    return 0;
}
