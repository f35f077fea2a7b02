// Release packages opened for a download: the zip directory and members,
// "download.json" (the command list and its shapes) and "partition.bin"
// (the partition table). An input that begins with "PK" is the package
// itself; any other is a package described piece by piece and made here:
// "download.json", "partition.bin", then members "name\n" + bytes ("z:" in
// front of a name compresses it), separated by "\n==>\n" ("-" leaves a
// piece out).
// Checks: an opened package reports the commands that its "download.json"
// holds (read here with a plain JSON reader), each image's size as the
// member it names, and the partition table's rows as its bytes say (read
// here); descriptors stay as they were.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <ziparchive/zip_writer.h>

#include "flash/package.h"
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
            const Json::Value& commands = result["commands"];
            const Json::Value& partitions = result["partitions"];
            FUZZ_CHECK(commands.isArray() && partitions.isArray());
            if (made) {
                Json::Value list;
                Json::CharReaderBuilder builder;
                std::string error;
                const std::string& text = members["download.json"];
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                if (reader->parse(text.data(), text.data() + text.size(), &list, &error))
                    FUZZ_CHECK(list.isArray() && list.size() == commands.size());
                for (const Json::Value& cmd : commands) {
                    // Sizes the engine looked up (a list may bring its own).
                    if (cmd["image"].asString().empty() || cmd["command"].asString() == "upload") continue;
                    std::string name = cmd["image"].asString();
                    if (!cmd["version-bootrom"].isNull()) name = cmd["version-bootrom"].asString() + "/" + name;
                    FUZZ_CHECK(members.count(name) && members[name].size() == cmd["imageSize"].asUInt64());
                }
                const std::string& table = members["partition.bin"];
                FUZZ_CHECK(table.size() >= 8 && partitions.size() == le32(table, 4));
                for (Json::ArrayIndex i = 0; i < partitions.size(); ++i) {
                    FUZZ_CHECK(partitions[i]["size"].asUInt() == le32(table, 8 + 68 * i + 52));
                    FUZZ_CHECK(package_partition_capacity(partitions[i]["name"].asString()) > 0);
                }
            }
        }
        package_release_images();
    }
    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
