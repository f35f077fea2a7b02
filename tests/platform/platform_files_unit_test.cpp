// The platform file functions the release generator and its check read
// files through: a mapped window at any offset, exact and short reads, the
// directory walk's stop, the sweep of a killed release's temporaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/fd_io.h"
#include "platform/file_map.h"
#include "platform/temp_file.h"
#include "scratch_fd.h"

namespace {

std::string bytes_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(PlatformFiles, MappedWindowsAndReadsAtAnyOffset) {
    const std::string file = bytes_of(3 * 4096 + 123);
    UniqueFd fd(scratch_fd());
    ASSERT_TRUE(fd_write_all(fd.get(), file.data(), file.size()));
    struct Case {
        uint64_t at, length;
    } cases[] = {{0, file.size()}, {1, 10}, {4095, 2}, {4096, 4096}, {5000, file.size() - 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string want = file.substr(c.at, c.length);
        FileMap map;
        ASSERT_TRUE(map.map(fd.get(), c.at, c.length));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), want);
        std::string read(c.length, '\0');
        EXPECT_TRUE(fd_read_exact_at(fd.get(), c.at, &read[0], read.size()));
        EXPECT_EQ(read, want);
    }
    FileMap empty;
    EXPECT_FALSE(empty.map(fd.get(), 0, 0));
    EXPECT_EQ(empty.data(), nullptr);

    // Past the end: an exact read fails, a read up to the end is short.
    char tail[200];
    EXPECT_FALSE(fd_read_exact_at(fd.get(), file.size() - 100, tail, sizeof tail));
    ASSERT_TRUE(fd_seek(fd.get(), file.size() - 100));
    EXPECT_EQ(fd_read_up_to(fd.get(), tail, sizeof tail), 100);
    EXPECT_EQ(std::string(tail, 100), file.substr(file.size() - 100));
    EXPECT_EQ(fd_read_up_to(fd.get(), tail, sizeof tail), 0);
}

TEST(PlatformFiles, DirectoryWalkVisitsRegularFilesAndStops) {
    const std::string root = testing::TempDir() + "/walk_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "/a/b' && ln -s /etc '" + root + "/link'").c_str()),
              0);
    std::ofstream(root + "/one.json") << "12345";
    std::ofstream(root + "/a/b/two.txt") << "";
    std::vector<std::string> seen;
    auto visit = [&](const char* path, size_t nameAt, uint64_t size) {
        seen.push_back(std::string(path + nameAt) + ":" + std::to_string(size));
        return WalkNext::Continue;
    };
    EXPECT_TRUE(dir_walk_regular_files(root, visit));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one.json:5", "two.txt:0"}));  // the link is not followed

    int visits = 0;
    EXPECT_FALSE(dir_walk_regular_files(root, [&](const char*, size_t, uint64_t) {
        ++visits;
        return WalkNext::Stop;
    }));
    EXPECT_EQ(visits, 1);
    EXPECT_FALSE(dir_walk_regular_files(root + "/missing", visit));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// What a killed maker of "<prefix>XXXXXX" files left goes; anything else
// beside it stays, and so do the files of a maker that is running.
TEST(PlatformFiles, SweepRemovesOnlyWhatAKilledMakerLeft) {
    const std::string dir = testing::TempDir() + "/sweep_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/out.zip.check.Dir123'").c_str()), 0);
    const std::string prefix = dir + "/out.zip.check.";
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    };
    const std::string zip("PK\3\4partial", 11);
    write("out.zip.check.AbC123", "");                // made, nothing written yet
    write("out.zip.check.AbC123.XyZ789", zip);        // the archive being written
    write("out.zip.check.QRS456", zip);               // a whole package, not checked
    write("out.zip.check.Notes1", "a person's notes");  // not what a maker writes
    write("out.zip.check.ABC12", "");                 // five characters
    write("out.zip.check.ABCDEF.txt", "");
    write("other.zip.check.AbC123", "");
    write("out.zip", zip);
    write("elsewhere", "");
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (prefix + "Lnk123").c_str()), 0);

    std::vector<std::string> removed;
    {
        UniqueFd held = temp_file_sweep_and_hold(prefix, removed);
        ASSERT_TRUE(held.valid());
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, (std::vector<std::string>{prefix + "AbC123", prefix + "AbC123.XyZ789", prefix + "QRS456"}));

        // A maker running beside this one: its files are not swept.
        write("out.zip.check.Run789", "");
        std::vector<std::string> second;
        UniqueFd beside = temp_file_sweep_and_hold(prefix, second);
        EXPECT_TRUE(beside.valid());
        EXPECT_TRUE(second.empty());
    }
    // Both ended (killed ones end the same way): the next sweep takes it.
    EXPECT_TRUE(temp_file_sweep_and_hold(prefix, removed).valid());
    EXPECT_EQ(removed, (std::vector<std::string>{prefix + "Run789"}));

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "other.zip.check.AbC123", "out.zip", "out.zip.check.ABC12",
                                              "out.zip.check.ABCDEF.txt", "out.zip.check.Dir123",
                                              "out.zip.check.Lnk123", "out.zip.check.Notes1"}));
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
