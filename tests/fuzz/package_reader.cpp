// Release packages opened for a download: the zip directory and members,
// "download.json" (the command list and its shapes) and "partition.bin"
// (the partition table). An input that begins with "PK" is the package
// itself; any other is a package described piece by piece and made here:
// "download.json", "partition.bin", then members "name\n" + bytes ("z:" in
// front of a name compresses it), separated by "\n==>\n" ("-" leaves a
// piece out).
// Checks, against the members as the package holds them (the pieces it was
// made of, or read here through the zip library for a package given whole)
// and decoded here, not by the engine: an opened package reports the
// commands of its "download.json" member by member, with only the additions
// a download makes (the looked-up image's size, null for a member looked up
// and absent), each image's size as the member it names says, and
// every partition row's name, type, start, size, virtual start and size and
// depth as the table's bytes say; descriptors stay as they were.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>
#include <ziparchive/zip_archive.h>
#include <ziparchive/zip_writer.h>

#include "flash/package/package.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kSeparator = "\n==>\n";

uint32_t le32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The package made from the pieces, and its members by name.
std::string make_package(const std::vector<std::string_view>& pieces, std::map<std::string, std::string>& members) {
    UniqueFd fd(memfd_create("package", MFD_CLOEXEC));
    FILE* f = fdopen(dup(fd.get()), "w+b");
    FUZZ_CHECK(f != nullptr);
    {
        ZipWriter writer(f);
        auto add = [&](std::string name, std::string_view bytes) {
            size_t flags = 0;
            if (name.compare(0, 2, "z:") == 0) {
                name.erase(0, 2);
                flags = ZipWriter::kCompress;
            }
            if (members.count(name) || writer.StartEntry(name, flags) != 0) return;
            writer.WriteBytes(bytes.data(), bytes.size());
            if (writer.FinishEntry() == 0) members[name] = std::string(bytes);
        };
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] == "-") continue;
            if (i == 0) add("download.json", pieces[i]);
            else if (i == 1) add("partition.bin", pieces[i]);
            else {
                size_t end = pieces[i].find('\n');
                if (end == std::string_view::npos || end == 0) continue;
                add(std::string(pieces[i].substr(0, end)), pieces[i].substr(end + 1));
            }
        }
        writer.Finish();
    }
    fclose(f);
    return fuzz::read_all(fd.get());
}

// The members of a package given whole, read through the zip library.
class Members {
public:
    explicit Members(const std::string& package) {
        if (OpenArchiveFromMemory(package.data(), package.size(), "package", &archive_) != 0) {
            CloseArchive(archive_);
            archive_ = nullptr;
        }
    }
    ~Members() {
        if (archive_) CloseArchive(archive_);
    }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // The member's bytes; none when it is not there or does not extract.
    std::optional<std::string> get(const std::string& name) const {
        ZipEntry entry{};
        if (!archive_ || FindEntry(archive_, name, &entry) != 0 || entry.uncompressed_length > (1u << 26))
            return std::nullopt;
        std::string bytes(entry.uncompressed_length, '\0');
        if (ExtractToMemory(archive_, &entry, reinterpret_cast<uint8_t*>(&bytes[0]), entry.uncompressed_length) != 0)
            return std::nullopt;
        return bytes;
    }

private:
    ZipArchiveHandle archive_ = nullptr;
};

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A fixed text field of the table: up to its first NUL, or all of it. The
// engine hands the host valid UTF-8: a field that is shows as it is.
void check_field(const Json::Value& shown, const std::string& table, size_t at, size_t width) {
    FUZZ_CHECK(shown.isString());
    const std::string field = table.substr(at, strnlen(table.data() + at, width));
    if (valid_utf8(field))
        FUZZ_CHECK(shown.asString() == field);
    else
        FUZZ_CHECK(valid_utf8(shown.asString()) && shown.asString() != field);
}

// The partition table as its bytes say: magic, a count of at most 32 rows
// that all fit, each row's fields where the format puts them.
void check_partitions(const Json::Value& partitions, const std::string& table) {
    FUZZ_CHECK(table.size() >= 8 && le32(table, 0) == 0x41505442);
    const uint32_t count = le32(table, 4);
    FUZZ_CHECK(count <= 32 && 8 + 68 * size_t(count) <= table.size() && partitions.size() == count);
    const std::set<std::string> shape = {"name", "type", "start", "size", "vstart", "vsize", "depth"};
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& row = partitions[i];
        const size_t at = 8 + 68 * size_t(i);
        const std::vector<std::string> names = row.getMemberNames();
        FUZZ_CHECK(std::set<std::string>(names.begin(), names.end()) == shape);
        check_field(row["name"], table, at, 32);
        check_field(row["type"], table, at + 32, 16);
        const char* numbers[] = {"start", "size", "vstart", "vsize", "depth"};
        for (size_t k = 0; k < 5; ++k)
            FUZZ_CHECK(row[numbers[k]].isUInt() && row[numbers[k]].asUInt() == le32(table, at + 48 + 4 * k));
        FUZZ_CHECK(package_partition_capacity(row["name"].asString()) > 0);
    }
}

// The commands as "download.json" holds them, each with only what a download
// adds: the looked-up image's size as "imageSize", and null for a member
// looked up and absent ("image"; "command" beside an image; "version-bootrom"
// beside a looked-up image).
void check_commands(const Json::Value& commands, const std::string& text,
                    const std::function<std::optional<uint64_t>(const std::string&)>& size_of) {
    Json::Value list;
    Json::CharReaderBuilder builder;
    std::string error;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &list, &error));
    FUZZ_CHECK(list.isArray() && commands.isArray() && list.size() == commands.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& held = list[i];
        const Json::Value& shown = commands[i];
        FUZZ_CHECK(held.isObject() && shown.isObject());
        const std::string image = held.isMember("image") ? held["image"].asString() : "";
        const bool looked = !image.empty() && (!held.isMember("command") || held["command"].asString() != "upload");
        // Every member looked up and absent is added as null.
        std::set<std::string> added;
        if (!held.isMember("image")) added.insert("image");
        if (!image.empty() && !held.isMember("command")) added.insert("command");
        if (looked && !held.isMember("version-bootrom")) added.insert("version-bootrom");
        for (const std::string& name : shown.getMemberNames()) {
            if (looked && name == "imageSize") continue;
            if (added.count(name)) {
                FUZZ_CHECK(shown[name].isNull());
                added.erase(name);
                continue;
            }
            FUZZ_CHECK(held.isMember(name) && shown[name] == held[name]);
        }
        FUZZ_CHECK(added.empty());
        for (const std::string& name : held.getMemberNames()) FUZZ_CHECK(shown.isMember(name));
        if (looked) {
            std::string entry = image;
            if (held.isMember("version-bootrom") && !held["version-bootrom"].isNull())
                entry = held["version-bootrom"].asString() + "/" + image;
            const std::optional<uint64_t> size = size_of(entry);
            FUZZ_CHECK(shown["imageSize"].isUInt());
            if (size) FUZZ_CHECK(shown["imageSize"].asUInt64() == *size);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    {
        std::string_view input(reinterpret_cast<const char*>(data), size);
        std::map<std::string, std::string> members;
        const bool made = input.substr(0, 2) != "PK";
        std::string package = made ? make_package(fuzz::split(data, size, kSeparator), members) : std::string(input);

        Json::Value result;
        bool ok;
        {
            fuzz::Captured quiet(1);
            ok = package_open("", reinterpret_cast<uintptr_t>(package.data()), static_cast<uint32_t>(package.size()),
                              result);
        }
        if (ok) {
            FUZZ_CHECK(result["commands"].isArray() && result["partitions"].isArray());
            // What the package holds: the pieces it was made of, or its members
            // as the zip library reads them (a member it cannot read is not
            // compared).
            Members whole(made ? std::string() : package);
            auto member = [&](const std::string& name) -> std::optional<std::string> {
                if (!made) return whole.get(name);
                if (!members.count(name)) return std::nullopt;
                return members[name];
            };
            const std::optional<std::string> list = member("download.json"), table = member("partition.bin");
            FUZZ_CHECK(!made || (list && table));
            if (list)
                check_commands(result["commands"], *list, [&](const std::string& name) -> std::optional<uint64_t> {
                    const std::optional<std::string> bytes = member(name);
                    FUZZ_CHECK(bytes || !made);
                    if (!bytes) return std::nullopt;
                    return bytes->size();
                });
            if (table) check_partitions(result["partitions"], *table);
        }
        package_release_images();
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
