// The platform file functions the release generator and its check read
// files through: a mapped window at any offset, exact and short reads, the
// directory walk's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/fd_io.h"
#include "platform/file_map.h"
#include "test_util.h"

namespace {

// i * 7 alone would repeat every 256 bytes; adding i / 251 shifts each 251-byte stretch, so a
// window taken from the wrong offset fails the comparison.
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
    // A zero-length window is refused and leaves data() null.
    EXPECT_FALSE(empty.map(fd.get(), 0, 0));
    EXPECT_EQ(empty.data(), nullptr);

    // Past the end: an exact read fails, a read up to the end is short.
    char tail[200];
    // Only 100 bytes remain after this offset, but 200 are asked for.
    EXPECT_FALSE(fd_read_exact_at(fd.get(), file.size() - 100, tail, sizeof tail));
    ASSERT_TRUE(fd_seek(fd.get(), file.size() - 100));
    EXPECT_EQ(fd_read_up_to(fd.get(), tail, sizeof tail), 100);
    EXPECT_EQ(std::string(tail, 100), file.substr(file.size() - 100));
    // At end of file, a read returns 0 rather than failing.
    EXPECT_EQ(fd_read_up_to(fd.get(), tail, sizeof tail), 0);
}

TEST(PlatformFiles, DirectoryWalkVisitsRegularFilesAndStops) {
    const std::string root = testing::TempDir() + "/walk_" + std::to_string(getpid());
    // The link to /etc lets the walk be shown not to follow symbolic links into other trees.
    ASSERT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "/a/b' && ln -s /etc '" + root + "/link'").c_str()),
              0);
    std::ofstream(root + "/one.json") << "12345";
    std::ofstream(root + "/a/b/two.txt") << "";
    std::vector<std::string> seen;
    // nameAt is the offset in path at which the file's own name begins.
    auto visit = [&](const char* path, size_t nameAt, uint64_t size) {
        seen.push_back(std::string(path + nameAt) + ":" + std::to_string(size));
        return WalkNext::Continue;
    };
    EXPECT_TRUE(dir_walk_regular_files(root, visit));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one.json:5", "two.txt:0"}));  // the link is not followed

    int visits = 0;
    // A visitor that returns Stop ends the walk after one file, and the walk then returns false,
    // as it does for a missing root.
    EXPECT_FALSE(dir_walk_regular_files(root, [&](const char*, size_t, uint64_t) {
        ++visits;
        return WalkNext::Stop;
    }));
    EXPECT_EQ(visits, 1);
    EXPECT_FALSE(dir_walk_regular_files(root + "/missing", visit));
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
