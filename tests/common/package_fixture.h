// Small release packages written with the zip library's own writer, and
// partition tables in the "aptb" layout.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ziparchive/zip_writer.h>

struct ZipItem {
    std::string name;
    std::string bytes;
    bool stored = false;  // kept as it is rather than deflated
};

// Writes `items` as a zip archive at `path`; false on any writer error.
inline bool write_zip(const std::string& path, const std::vector<ZipItem>& items) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    {
        ZipWriter writer(f);
        for (const auto& item : items) {
            size_t flags = item.stored ? ZipWriter::kAlign32 : ZipWriter::kCompress | ZipWriter::kAlign32;
            ok = ok && writer.StartEntry(item.name, flags) == 0;
            ok = ok && writer.WriteBytes(item.bytes.data(), item.bytes.size()) == 0;
            ok = ok && writer.FinishEntry() == 0;
        }
        ok = ok && writer.Finish() == 0;
    }
    fclose(f);
    return ok;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t zip_le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// What goes wrong with a member of a written archive: one byte of its stored
// or deflated data flipped (the bit rot of a disk or a transfer), or its
// CRC-32 changed everywhere the archive records it.
enum class ZipDamage { DataByte, Checksum };

// Damages member `name` of the archive at `path`; false when it is not found.
inline bool damage_zip_member(const std::string& path, const std::string& name, ZipDamage damage) {
    std::string zip = read_file(path);
    size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > zip.size()) return false;
    size_t at = zip_le(zip, eocd + 16, 4), count = zip_le(zip, eocd + 10, 2);
    for (size_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
        size_t nameLength = zip_le(zip, at + 28, 2);
        size_t next = at + 46 + nameLength + zip_le(zip, at + 30, 2) + zip_le(zip, at + 32, 2);
        if (zip.compare(at + 46, nameLength, name) != 0 || nameLength != name.size()) {
            at = next;
            continue;
        }
        size_t local = zip_le(zip, at + 42, 4);
        size_t data = local + 30 + zip_le(zip, local + 26, 2) + zip_le(zip, local + 28, 2);
        uint32_t packed = zip_le(zip, at + 20, 4);
        if (damage == ZipDamage::DataByte) {
            if (packed == 0) return false;
            zip[data + packed / 2] ^= 0x10;
        } else {
            uint32_t crc = zip_le(zip, at + 16, 4) ^ 0x00100000;
            auto put = [&](size_t where) {
                for (int b = 0; b < 4; ++b) zip[where + b] = static_cast<char>(crc >> (8 * b));
            };
            put(at + 16);
            if (zip_le(zip, local + 6, 2) & 8) {  // the data descriptor after the data holds it
                size_t d = data + packed;
                put(zip_le(zip, d, 4) == 0x08074b50 ? d + 4 : d);
            } else {
                put(local + 14);
            }
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
        return out.good();
    }
    return false;
}

struct AptbRow {
    std::string name;
    std::string type;
    uint32_t start, size, vstart, vsize, depth;
};

inline void put_le32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The full 2184-byte table, or, with `length`, only its first bytes; `count`
// overrides the stored row count.
inline std::string make_aptb(const std::vector<AptbRow>& rows, long count = -1, size_t length = 2184) {
    std::string out(2184, '\0');
    put_le32(out, 0, 0x41505442);
    put_le32(out, 4, count < 0 ? static_cast<uint32_t>(rows.size()) : static_cast<uint32_t>(count));
    for (size_t i = 0; i < rows.size() && i < 32; ++i) {
        size_t at = 8 + 68 * i;
        memcpy(&out[at], rows[i].name.data(), std::min<size_t>(rows[i].name.size(), 32));
        memcpy(&out[at + 32], rows[i].type.data(), std::min<size_t>(rows[i].type.size(), 16));
        put_le32(out, at + 48, rows[i].start);
        put_le32(out, at + 52, rows[i].size);
        put_le32(out, at + 56, rows[i].vstart);
        put_le32(out, at + 60, rows[i].vsize);
        put_le32(out, at + 64, rows[i].depth);
    }
    out.resize(length);
    return out;
}

inline std::vector<AptbRow> sample_rows() {
    return {{"all", "group", 0, 0x10000000, 0xFFFFFFFF, 0, 0},
            {"nand", "flash", 0, 0x10000000, 0xFFFFFFFF, 0, 1},
            {"modem", "raw", 0x100000, 0x200000, 0x100000, 0x1000, 2},
            {std::string(32, 'x'), "ubi", 0x300000, 0x400000, 0xFFFFFFFF, 0, 2}};
}

// The commands of the sample package: boot image under a boot-ROM version
// directory, an upload without entry, groups "modem" and "ap".
inline std::string sample_download_json() {
    return R"([
  {"command": "require", "group": "", "name": "platform", "value": "X"},
  {"command": "progress", "group": "ap", "name": "weight", "value": 1800},
  {"command": "boot", "group": "", "image": "boot.img", "version-bootrom": "2.1"},
  {"command": "partition", "group": "", "image": "partition.bin"},
  {"command": "erase", "group": "modem", "partition": "modem", "weight": 300},
  {"command": "flash", "group": "modem", "image": "modem.img", "partition": "modem", "weight": 1000},
  {"command": "flash", "group": "ap", "image": "ap.img", "partition": "system", "weight": 500},
  {"command": "upload", "group": "", "image": "dump.bin", "partition": "all"},
  {"command": "reboot", "group": ""}
])";
}

inline std::vector<ZipItem> sample_items() {
    return {{"download.json", sample_download_json()},
            {"partition.bin", make_aptb(sample_rows())},
            {"2.1/boot.img", std::string(100, 'b')},
            {"modem.img", std::string(1023, 'm')},
            {"ap.img", std::string(1024, 'a')}};
}

// The sample without its partition table, and no command naming it.
inline std::vector<ZipItem> items_without_table() {
    std::vector<ZipItem> out;
    for (auto& item : sample_items()) {
        if (item.name == "partition.bin") continue;
        if (item.name == "download.json") {
            std::string text = item.bytes;
            size_t at = text.find("  {\"command\": \"partition\"");
            text.erase(at, text.find('\n', at) + 1 - at);
            item.bytes = text;
        }
        out.push_back(item);
    }
    return out;
}

// The items with `name` replaced by `bytes` (or removed when `remove`).
inline std::vector<ZipItem> with_item(std::vector<ZipItem> items, const std::string& name,
                                      const std::string& bytes, bool remove = false) {
    for (auto it = items.begin(); it != items.end(); ++it)
        if (it->name == name) {
            if (remove)
                items.erase(it);
            else
                it->bytes = bytes;
            return items;
        }
    if (!remove) items.push_back({name, bytes});
    return items;
}

// A fresh directory below the temporary directory, removed with its files.
class TempDir {
public:
    TempDir() {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kelvo-pkg-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The offset of the central record of member `name`, or std::string::npos.
inline size_t zip_central_header(const std::string& zip, const std::string& name) {
    size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > zip.size()) return std::string::npos;
    size_t at = zip_le(zip, eocd + 16, 4), count = zip_le(zip, eocd + 10, 2);
    for (size_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
        size_t nameLength = zip_le(zip, at + 28, 2);
        if (nameLength == name.size() && zip.compare(at + 46, nameLength, name) == 0) return at;
        at += 46 + nameLength + zip_le(zip, at + 30, 2) + zip_le(zip, at + 32, 2);
    }
    return std::string::npos;
}

// The offset of the local header of member `name` (as its central record
// says), or std::string::npos.
inline size_t zip_local_header(const std::string& zip, const std::string& name) {
    size_t central = zip_central_header(zip, name);
    return central == std::string::npos ? central : zip_le(zip, central + 42, 4);
}

// Replaces the bytes of the file at `path` in place, as `cp` does over an
// existing file: the same inode, truncated, then written.
inline bool overwrite_in_place(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "r+b");
    if (!f) return false;
    bool ok = ftruncate(fileno(f), 0) == 0 && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The files this process holds open that have no name any more and lay in
// one of `dirs` (the package's copies): how many, whatever the number of
// descriptors on each.
inline size_t anonymous_files_in(const std::vector<std::string>& dirs) {
    std::set<std::pair<dev_t, ino_t>> files;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (dirent* e = readdir(fds)) {
        char target[4096];
        ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string t(target, static_cast<size_t>(n));
        if (t.size() < 10 || t.compare(t.size() - 10, 10, " (deleted)") != 0) continue;
        struct stat st {};
        for (const std::string& dir : dirs)
            if (t.compare(0, dir.size() + 1, dir + "/") == 0 && fstat(atoi(e->d_name), &st) == 0) {
                files.insert({st.st_dev, st.st_ino});
                break;
            }
    }
    closedir(fds);
    return files.size();
}

#ifdef KELVO_SOURCE_DIR
// Writes `items` at `path` with zip64 sizes in the local header of every
// member, by Python's zip writer (make_zip.py --zip64 beside this file):
// `mode` "header" puts them in the header's zip64 extra field, "stream" in a
// data descriptor with 8-byte sizes. False when that cannot run.
inline bool write_zip64_local(const std::string& path, const std::vector<ZipItem>& items, const char* mode) {
    const char* src = getenv("KELVO_SOURCE_DIR");
    std::string script = std::string(src ? src : KELVO_SOURCE_DIR) + "/tests/common/make_zip.py";
    std::string plain = path + ".plain.zip";
    if (!write_zip(plain, items)) return false;
    std::string cmd = "python3 '" + script + "' --zip64 " + mode + " '" + plain + "' '" + path + "'";
    bool ok = system(cmd.c_str()) == 0;
    unlink(plain.c_str());
    return ok;
}
#endif
