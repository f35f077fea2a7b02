// The private copy of a file that others may change: it keeps the bytes the
// file had while it was copied, and a copy during a change is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "package_fixture.h"
#include "platform/file_snapshot.h"

namespace {

std::string bytes_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "<no size>";
    std::string s(static_cast<size_t>(st.st_size), '\0');
    if (!s.empty() && pread(fd, &s[0], s.size(), 0) != static_cast<ssize_t>(s.size())) return "<unreadable>";
    return s;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return out.good();
}

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 / 7 + i / 4096);
    return s;
}

// Another file system than the test directory's, for the copy the kernel
// cannot make between the two; empty when there is none.
std::string other_file_system(const std::string& dir) {
    struct stat a {}, b {};
    if (stat(dir.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return "";
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

}  // namespace

// Taken by a clone where the file system can and a copy elsewhere (in the
// kernel, or through a buffer between file systems), the copy keeps the
// file's bytes after the file is rewritten in place and truncated.
TEST(FileSnapshot, KeepsTheBytesTheFileHad) {
    TempDir dir;
    const std::string original = pattern(3 * 1048576 + 17);
    std::vector<std::string> copyDirs = {dir.file("")};
    if (!other_file_system(dir.file("")).empty()) copyDirs.push_back(other_file_system(dir.file("")));
    for (const std::string& copyDir : copyDirs) {
        for (const std::string& cloneDir : {dir.file(""), std::string()}) {
            SCOPED_TRACE("copy in " + copyDir + ", clone in '" + cloneDir + "'");
            std::string path = dir.file("f.bin");
            ASSERT_TRUE(write_file(path, original));
            UniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            FileIdentity then;
            ASSERT_TRUE(file_identity_of(source.get(), then));
            FileSnapshot copy;
            std::string why;
            ASSERT_EQ(file_snapshot(source.get(), cloneDir, copyDir, UINT64_MAX, copy, why), SnapshotOutcome::Taken)
                << why;
            EXPECT_TRUE(file_identity_equal(copy.source, then));
            ASSERT_TRUE(overwrite_in_place(path, std::string(original.size(), 'x')));
            EXPECT_TRUE(bytes_of(copy.fd.get()) == original);
            ASSERT_EQ(truncate(path.c_str(), 0), 0);
            EXPECT_TRUE(bytes_of(copy.fd.get()) == original);
            FileIdentity now;
            ASSERT_TRUE(file_identity_at(path, now));
            EXPECT_FALSE(file_identity_equal(now, then));
        }
    }
}

TEST(FileSnapshot, RefusesWhatItCannotCopy) {
    TempDir dir;
    std::string path = dir.file("f.bin");
    ASSERT_TRUE(write_file(path, "twelve bytes"));
    struct Case {
        const char* what;
        std::string source;
        std::string copyDir;
        uint64_t most;
        SnapshotOutcome outcome;
        const char* why;
    } cases[] = {
        {"larger than the bound", path, dir.file(""), 11, SnapshotOutcome::Failed, "it is larger than 11 bytes"},
        {"a directory", dir.file(""), dir.file(""), UINT64_MAX, SnapshotOutcome::Failed, "it is not a regular file"},
        // The file is fine; another place may take the copy.
        {"no place for the copy", path, dir.file("missing"), UINT64_MAX, SnapshotOutcome::Unplaced,
         "cannot create a temporary file: No such file or directory"},
    };
    for (const auto& c : cases) {
        UniqueFd source(open(c.source.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(source.valid()) << c.what;
        FileSnapshot copy;
        std::string why;
        EXPECT_EQ(file_snapshot(source.get(), "", c.copyDir, c.most, copy, why), c.outcome) << c.what;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.what << ": " << why;
        EXPECT_FALSE(copy.fd.valid()) << c.what;
    }
}

// A file that grows while it is copied gives no copy; a copy that is taken
// holds the file as it was at one moment (here: a prefix of what it became).
TEST(FileSnapshot, FileChangedWhileCopiedGivesNoCopy) {
    TempDir dir;
    std::string path = dir.file("growing.bin");
    const std::string block = pattern(4096);
    std::string all = pattern(8 * 1048576);
    ASSERT_TRUE(write_file(path, all));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd >= 0 && !stop.load()) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
            usleep(200);
        }
        if (fd >= 0) close(fd);
    });
    UniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int changed = 0, taken = 0;
    std::vector<std::string> takenCopies;
    for (int attempt = 0; attempt < 200 && changed == 0; ++attempt) {
        FileSnapshot copy;
        std::string why;
        SnapshotOutcome outcome = file_snapshot(source.get(), "", dir.file(""), UINT64_MAX, copy, why);
        ASSERT_NE(outcome, SnapshotOutcome::Failed) << why;
        if (outcome == SnapshotOutcome::Changed) {
            ++changed;
            EXPECT_FALSE(copy.fd.valid());
        } else if (++taken <= 3) {
            takenCopies.push_back(bytes_of(copy.fd.get()));
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(changed, 0) << "never saw the file change in " << taken << " copies";
    std::string final = read_file(path);
    for (const std::string& copy : takenCopies) EXPECT_TRUE(final.compare(0, copy.size(), copy) == 0);
}
