// The platform functions the flashing client writes and asks through: a file
// opened for writing is emptied or made with the creation mode, the uploads'
// directories say why they cannot be written, random bytes fill what they
// are asked to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "package_fixture.h"
#include "platform/directories.h"
#include "platform/fd_io.h"
#include "platform/random_bytes.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PlatformIo, FileOpenedForWritingIsEmptiedOrMade) {
    TempDir dir;
    const std::string old = dir.file("old.bin"), made = dir.file("made.bin");
    std::ofstream(old) << "a longer earlier content";
    for (const std::string& path : {old, made}) {
        UniqueFd fd = fd_open_write(path);
        ASSERT_TRUE(fd.valid()) << path;
        ASSERT_TRUE(fd_write_all(fd.get(), "dump", 4));
        EXPECT_EQ(fd.close_checked(), 0);
        EXPECT_EQ(contents(path), "dump") << path;
    }
    mode_t mask = umask(022);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    errno = 0;
    EXPECT_FALSE(fd_open_write(dir.file("missing/dump.bin")).valid());
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformIo, DirectoriesSayWhyTheyCannotBeWritten) {
    TempDir dir;
    std::ofstream(dir.file("file")) << "x";
    EXPECT_TRUE(dir_make(dir.file("made")));
    struct Case {
        const char* name;
        bool writable;
        int error;
    } cases[] = {{"made", true, 0}, {"file", false, ENOTDIR}, {"missing", false, ENOENT}};
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(dir_writable(dir.file(c.name)), c.writable) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    errno = 0;
    EXPECT_FALSE(dir_make(dir.file("made")));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(dir_make(dir.file("missing/below")));
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformIo, RandomBytesFillTheWholeBuffer) {
    // More than the source hands out without a short count in one call.
    std::string a(4096, '\0'), b(4096, '\0');
    ASSERT_TRUE(random_fill(&a[0], a.size()));
    ASSERT_TRUE(random_fill(&b[0], b.size()));
    EXPECT_NE(a, b);
    // Every 64-byte stretch holds something: nothing was left unfilled.
    for (size_t at = 0; at < a.size(); at += 64)
        EXPECT_NE(a.substr(at, 64), std::string(64, '\0')) << at;
    EXPECT_TRUE(random_fill(nullptr, 0));
}

}  // namespace
