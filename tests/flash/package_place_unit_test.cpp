// Where a download keeps its package when the temporary directory will not
// do: a copy beside the package, else the file itself, read in place at
// offsets, its bytes checked before each extraction and every member's
// checksum checked, so a change of the file fails an extraction with its
// line and never the process.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "flash/package/package.h"
#include "platform/unique_fd.h"
#include "package_fixture.h"

namespace {

// TMPDIR set for one test, the old value back afterwards.
class TmpdirAs {
public:
    explicit TmpdirAs(const std::string& dir) {
        const char* was = getenv("TMPDIR");
        had_ = was != nullptr;
        if (had_) was_ = was;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirAs() {
        if (had_)
            setenv("TMPDIR", was_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had_ = false;
    std::string was_;
};

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return s;
}

// The sample package with images larger than one read, stored and deflated.
std::vector<ZipItem> items_with_large_images() {
    std::vector<ZipItem> items = sample_items();
    for (ZipItem& item : items) {
        if (item.name == "ap.img") item = {"ap.img", pattern(3 * 1048576 + 5, 1), true};
        if (item.name == "modem.img") item = {"modem.img", pattern(2 * 1048576 + 3, 2)};
    }
    return items;
}

struct Outcome {
    bool ok;
    std::string out;
};

Outcome open_package(const std::string& path) {
    Json::Value result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome r;
    r.ok = package_open(path, 0, 0, result);
    testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Outcome start() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome r;
    r.ok = commands_apply_groups(Json::Value(Json::arrayValue), false);
    testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// An image as a device's extraction reads it; its line when it fails.
std::string extract(const std::string& name, std::string& bytes) {
    uint64_t size = 0;
    testing::internal::CaptureStderr();
    std::unique_ptr<uint8_t[]> got = package_read_entry(package_archive(), name, size);
    std::string err = testing::internal::GetCapturedStderr();
    bytes = got ? std::string(reinterpret_cast<const char*>(got.get()), static_cast<size_t>(size)) : "";
    if (got) return "";
    size_t line = err.find("failed to extract");
    return line == std::string::npos ? err : err.substr(line);
}

// A private mount namespace where small file systems can be made; false
// where this process may not.
bool own_mounts() {
    static int made = -1;
    if (made < 0)
        made = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made == 1;
}

// A file system of `bytes` at `dir` while it lives, in this process's own
// namespace.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& dir, size_t bytes) : dir_(dir) {
        made_ = own_mounts() && mkdir(dir.c_str(), 0700) == 0 &&
                mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (made_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool made() const { return made_; }

private:
    std::string dir_;
    bool made_ = false;
};

}  // namespace

// A temporary directory that is missing, or has no room for the package:
// the copy goes beside the package, with a line that names the directory.
TEST(PackagePlace, WithoutRoomInTheTemporaryDirectoryTheCopyGoesBesideThePackage) {
    TempDir dir;
    const std::string path = dir.file("pkg.zip");
    ASSERT_TRUE(write_zip(path, items_with_large_images()));
    const std::string size = std::to_string(read_file(path).size());
    struct Case {
        const char* what;
        std::string tmpdir;
        std::string why;
    } cases[] = {
        {"a missing directory", dir.file("missing"), "cannot create a temporary file: No such file or directory"},
        {"a small file system", dir.file("small"), "it has 1048576 bytes free, the copy takes " + size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SmallFileSystem> small;
        if (c.tmpdir == dir.file("small")) {
            small = std::make_unique<SmallFileSystem>(c.tmpdir, 1048576);
            if (!small->made()) {
                printf("no small file system can be made here: %s not tried\n", c.what);
                continue;
            }
        }
        TmpdirAs tmp(c.tmpdir);
        Outcome opened = open_package(path);
        EXPECT_TRUE(opened.ok) << opened.out;
        EXPECT_EQ(opened.out, "cannot keep a copy of release package '" + path + "' in '" + c.tmpdir + "': " + c.why +
                                  "; copying it beside the package\n");
        ASSERT_TRUE(start().ok);
        EXPECT_EQ(anonymous_files_in({path.substr(0, path.rfind('/'))}), 1u);
        // The copy holds the package whatever becomes of the file.
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        std::string bytes;
        EXPECT_EQ(extract("ap.img", bytes), "");
        EXPECT_TRUE(bytes == items_with_large_images()[4].bytes);
        package_release_images();
        ASSERT_TRUE(write_zip(path, items_with_large_images()));
    }
}

// Nowhere to copy it (no temporary directory, and a package in a directory
// where no file can be made, here /proc/self/fd): the package is read in
// place. Its members come out whole, stored or deflated, while the file
// holds the bytes it was opened with, also after a chmod and back; once it
// is other bytes, or cut short, an extraction fails with its line (and the
// process lives); a damaged member fails its checksum.
TEST(PackagePlace, WithoutRoomForACopyThePackageIsReadInPlace) {
    TempDir dir;
    const std::string file = dir.file("pkg.zip");
    std::vector<ZipItem> items = items_with_large_images();
    ASSERT_TRUE(write_zip(file, items));
    UniqueFd held(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const std::string path = "/proc/self/fd/" + std::to_string(held.get());
    TmpdirAs tmp(dir.file("missing"));

    Outcome opened = open_package(path);
    ASSERT_TRUE(opened.ok) << opened.out;
    EXPECT_NE(opened.out.find("cannot keep a copy of release package '" + path + "' in '" + dir.file("missing") +
                              "': "),
              std::string::npos)
        << opened.out;
    EXPECT_NE(opened.out.find("cannot keep a copy of release package '" + path + "' beside it either: "),
              std::string::npos)
        << opened.out;
    EXPECT_NE(opened.out.find("; reading it in place\n"), std::string::npos) << opened.out;
    ASSERT_TRUE(start().ok);
    EXPECT_EQ(anonymous_files_in({dir.file("missing"), file.substr(0, file.rfind('/'))}), 0u);
    for (const ZipItem& item : items) {
        std::string bytes;
        EXPECT_EQ(extract(item.name, bytes), "") << item.name;
        EXPECT_TRUE(bytes == item.bytes) << item.name;
    }
    std::string bytes;
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(extract("ap.img", bytes), "");

    const std::string changed = "failed to extract 'ap.img': release package '" + path + "' changed after it was opened\n";
    const std::string original = read_file(file);
    std::string other = original;
    other[other.size() / 2] ^= 1;
    ASSERT_TRUE(overwrite_in_place(file, other));
    EXPECT_EQ(extract("ap.img", bytes), changed);
    ASSERT_EQ(truncate(file.c_str(), 4096), 0);
    EXPECT_EQ(extract("ap.img", bytes), changed);
    // The bytes it was opened with, back: read again.
    ASSERT_TRUE(overwrite_in_place(file, original));
    EXPECT_EQ(extract("modem.img", bytes), "");
    EXPECT_TRUE(bytes == items[3].bytes);
    package_release_images();

    // A member whose bytes are not what its checksum says.
    for (ZipItem& item : items) item.stored = true;
    ASSERT_TRUE(write_zip(file, items));
    ASSERT_TRUE(damage_zip_member(file, "modem.img", ZipDamage::DataByte));
    ASSERT_TRUE(open_package(path).ok);
    ASSERT_TRUE(start().ok);
    std::string line = extract("modem.img", bytes);
    EXPECT_EQ(line.rfind("failed to extract 'modem.img': checksum ", 0), 0u) << line;
    package_release_images();
}
