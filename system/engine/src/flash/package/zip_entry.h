// Package members found as the zip format allows. The zip library compares a
// member's local header with the central directory field by field, so it
// refuses a local header that gives its sizes in a zip64 extra field
// (0xFFFFFFFF in the header itself), and it reads a data descriptor's sizes
// as 4 bytes each where a zip64 one has 8; streaming zip writers make both.
// Here those are read as the format defines them, and the member is taken
// only when they agree with the central directory. The central directory is
// found and walked here too, for readers that need more of it than one
// member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ZipArchive;
typedef ZipArchive* ZipArchiveHandle;
struct ZipEntry;

// Where an archive's bytes are read for what the library does not read
// itself: the file it was opened on, or the memory block it was opened over.
struct ZipBytes {
    int fd = -1;
    const uint8_t* memory = nullptr;  // used when not null
    uint64_t size = 0;                // of the memory block
};

// A member's local header: its signature and its fixed bytes, which its name
// and extra field follow.
constexpr uint32_t kZipLocalSignature = 0x04034b50;
constexpr size_t kZipLocalHeaderSize = 30;

// Returned for a member whose compression method the library cannot read.
constexpr int32_t kZipUnsupportedMethod = -1000;
// Where an archive's central directory lies, as its end record says (the
// last one within reach of the file's end, as the library finds it).
struct ZipDirectory {
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t count = 0;  // of members
};

// Any thread. The directory of the archive in `bytes`; false when there is
// no end record or it points outside the file.
bool zip_find_directory(const ZipBytes& bytes, ZipDirectory& out);

// Any thread. Hands `each` the fixed 46 bytes of every central record in
// order, and where it starts, until `each` returns false. False when a
// record cannot be read or does not hold together (the walk stops there).
bool zip_for_each_central(const ZipBytes& bytes, const ZipDirectory& directory,
                          const std::function<bool(const uint8_t* header, uint64_t at)>& each);

// Any thread (readers of one archive serialise, as for the library). Looks
// `name` up as FindEntry does and leaves `entry` ready for
// ProcessZipEntryContents, also where the member's local header or data
// descriptor holds zip64 sizes. 0, the library's error code, or
// kZipUnsupportedMethod for a member stored neither plain nor deflated.
int32_t zip_find_entry(ZipArchiveHandle archive, const ZipBytes& bytes, const std::string& name, ZipEntry& entry);

// The line for `name` once zip_find_entry refused it on this thread in
// `archive`: "archive does not contain '<name>'" when the archive has no such
// member, else "archive member '<name>' cannot be read: " and what is wrong
// with it (a bad local header, data past the central directory, an
// unsupported compression method). Ends in a newline.
std::string zip_refusal_line(ZipArchiveHandle archive, const std::string& name);
