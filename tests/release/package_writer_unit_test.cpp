// The package writer over scratch images: entries, alignment, failures.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/json_text.h"
#include "package_reader.h"
#include "release/config_dir.h"
#include "release/generation_pass.h"
#include "release/package_writer.h"
#include "release/product_resolve.h"
#include "test_util.h"

namespace {

// Adds an image entry and its open file, left at its end: the writer must rewind.
void add_image(Release& r, const std::string& name, const std::string& image, const std::string& bytes) {
    // The descriptor is moved into r.images below, so the Release owns it from then on; the write
    // leaves its offset at bytes.size(), and the ImageFile records that same size as the entry's
    // length.
    UniqueFd fd(scratch_fd());
    // A fatal assertion in a void helper returns only from add_image: the entry is then never
    // added, and the calling test goes on and fails later on its own checks.
    ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Json::Value e;
    e["name"] = name;
    e["image"] = image;
    r.description["images"].append(e);
    r.images[name] = ImageFile{std::move(fd), bytes.size()};
}

// The pid keeps concurrent runs of the suite on separate files, and the leftover check at the end
// of the failures test depends on that prefix.
std::string temp_path(const char* name) { return testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name; }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Three opened images of 5004, 0 and 5 bytes, plus "u", which is described but has no file.
// download names a.bin twice, and fota names it once more, so one file is referenced repeatedly.
Release sample() {
    Release r;
    add_image(r, "a", "a.bin", std::string(5000, 'a') + "tail");
    add_image(r, "e", "empty.bin", "");
    add_image(r, "g", "grp.img", "group");
    Json::Value unopened;
    unopened["name"] = "u";
    unopened["image"] = "unopened.bin";
    // "u" has no entry in r.images, so the package must leave it out even though a download
    // command names it.
    r.description["images"].append(unopened);
    r.download = parse_json(R"([{"command": "flash", "image": "a.bin"}, {"command": "flash", "image": "a.bin"},
        {"command": "boot", "image": "empty.bin"}, {"command": "call", "image": "unopened.bin"}, {"command": "reboot"}])");
    r.description["fota"] =
        parse_json(R"([{"partition": "x", "image": "a.bin"}, {"partition": "g", "image": "grp.img"}])");
    return r;
}

TEST(PackageWriter, EntriesReadBackByBothReaders) {
    Release r = sample();
    const std::string out = temp_path("pkg_ok.zip");
    testing::internal::CaptureStdout();
    ASSERT_EQ(release_write_package(r, out), 0);
    // Stdout is captured around the call so that the exact progress lines of a successful write
    // can be compared.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating target release package ...\nDone.\n");

    PackageEntries z = read_package_ziparchive(out);
    ASSERT_TRUE(z.opened);
    // Five entries: a.bin, empty.bin and grp.img, plus download.json and fota.json; the three
    // references to a.bin still give one entry.
    EXPECT_EQ(z.files.size(), 5u);
    // The reader replaces the bytes of any entry that is not deflated with a marker, so these
    // comparisons also hold every entry, the empty one included, to deflate.
    EXPECT_EQ(z.files["a.bin"], std::string(5000, 'a') + "tail");
    EXPECT_EQ(z.files["empty.bin"], "");
    EXPECT_EQ(z.files["grp.img"], "group");
    // Both sides go through json_styled on the same value, so the writer must serialise
    // download.json exactly as json_styled does.
    EXPECT_EQ(z.files["download.json"], json_styled(r.download));
    EXPECT_EQ(z.files["fota.json"], json_styled(r.description["fota"]));
    EXPECT_EQ(z.files.count("unopened.bin"), 0u);

    // check_package.py reads the file with python's zipfile, independently of the zip library, and
    // reports per-entry method and alignment and one CRC verdict.
    Json::Value py = read_package_python(out);
    ASSERT_TRUE(py.isObject());
    EXPECT_TRUE(py["crc_ok"].asBool());
    ASSERT_EQ(py["entries"].size(), 5u);
    for (const Json::Value& e : py["entries"]) {
        // Method 8 is deflate in the zip format.
        EXPECT_EQ(e["method"].asInt(), 8) << e["name"];  // deflated
        EXPECT_TRUE(e["aligned"].asBool()) << e["name"];
    }
    EXPECT_EQ(py["files"]["download.json"].asString(), json_styled(r.download));
    // A third reader: unzip's own integrity test of every entry.
    EXPECT_TRUE(unzip_tests_ok(out));
}

TEST(PackageWriter, NoFotaGivesNull) {
    Release r = sample();
    r.description["fota"] = Json::Value();
    const std::string out = temp_path("pkg_nofota.zip");
    testing::internal::CaptureStdout();
    ASSERT_EQ(release_write_package(r, out), 0);
    testing::internal::GetCapturedStdout();
    // A null fota still yields a fota.json entry, holding the styled null and its newline.
    EXPECT_EQ(read_package_ziparchive(out).files["fota.json"], "null\n");
}

// The output starts with known bytes, so each refused write can be shown to leave them untouched
// rather than truncating or replacing the file.
TEST(PackageWriter, FailuresLeaveNothingAndKeepAnEarlierPackage) {
    const std::string out = temp_path("pkg_keep.zip");
    std::ofstream(out) << "earlier";
    struct Case { const char* image; const char* line; } cases[] = {
        {"download.json", "error: package entry \"download.json\" named twice.\n"},
        {"../evil.bin", "error: package entry name \"../evil.bin\" refused: "},
        {"/abs.bin", "error: package entry name \"/abs.bin\" refused: "},
        {"dir\\x.bin", "error: package entry name \"dir\\x.bin\" refused: "},
        {"", "error: package entry name \"\" refused: "},
        {"tab\tx.bin", "error: package entry name \"tab\\u0009x.bin\" refused: a host cannot extract it as a file; "
                       "give the image a file name without \"..\", \"\\\" or control bytes that does not begin with "
                       "\"/\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Release r = sample();
        // The bad name goes into both the description and the first download command, so it
        // reaches the writer as an entry name; "download.json" collides with the entry the writer
        // adds itself.
        r.description["images"][0]["image"] = c.image;
        r.download[0]["image"] = c.image;
        testing::internal::CaptureStdout();
        EXPECT_EQ(release_write_package(r, out), -1);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        std::ifstream in(out);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "earlier");
    }

    // Two images under one file name: the package could carry only one of them.
    {
        Release r = sample();
        // A second image under the file name a.bin, with bytes that differ from "a".
        add_image(r, "b", "a.bin", "other bytes");
        testing::internal::CaptureStdout();
        EXPECT_EQ(release_write_package(r, out), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "error: images \"a\" and \"b\" differ but share the package entry \"a.bin\".\n"),
                  std::string::npos);
        std::ifstream in(out);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "earlier");
    }
    // ... unless they hold the same bytes (one source file named twice).
    {
        Release r = sample();
        // The same 5004 bytes as "a", so the two images can share the single entry.
        add_image(r, "b", "a.bin", std::string(5000, 'a') + "tail");
        const std::string same = temp_path("pkg_same.zip");
        testing::internal::CaptureStdout();
        EXPECT_EQ(release_write_package(r, same), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_package_ziparchive(same).files["a.bin"], std::string(5000, 'a') + "tail");
    }

    Release r = sample();
    // The parent directory does not exist, so the output cannot be created.
    const std::string missing = temp_path("no_such_dir/pkg.zip");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(release_write_package(r, missing), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "create file \"" + missing + "\" failed\n");
    // Both progress lines are printed even in this failing run; the failure is reported on stderr
    // only.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating target release package ...\nDone.\n");
    EXPECT_FALSE(exists(missing));

    // An image that cannot be read fails the package once its output is
    // open: the writer leaves no file of its own beside it (the pass, whose
    // temporary the output is, removes that).
    Release b = sample();
    // reset gives the UniqueFd a number that no open file uses, so reading this image fails after
    // the output is open; stderr names the entry "a.bin", not the image "a".
    b.images["a"].fd.reset(999);  // not a descriptor
    const std::string dir_out = temp_path("pkg_broken.zip");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(release_write_package(b, dir_out), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open file \"a.bin\" failed\n");
    // The output itself is removed here, as the pass would remove it, so that any name the listing
    // still shows is one the writer left.
    remove(dir_out.c_str());
    std::string listing;
    if (FILE* p = popen(("ls " + testing::TempDir()).c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
        pclose(p);
    }
    // This process's temporaries only: another run of the suite may be writing its own.
    const std::string own = dir_out.substr(dir_out.rfind('/') + 1) + ".";
    EXPECT_EQ(listing.find(own), std::string::npos) << listing;
}

// A release writes its package once, under a name of its own beside the
// output, and gives it the output's name in one rename once the check has
// passed; the output has the permissions of a file made then.
TEST(PackageWriter, AReleaseRenamesItsPackageOnce) {
    // A fresh, empty directory, so that every event the watch queues comes from this release.
    const std::string dir = temp_path("one_rename");
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir '" + dir + "'").c_str()), 0);
    // Non-blocking, so the read loop ends once the queue is drained instead of waiting for more
    // events.
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    testing::internal::CaptureStdout();
    // The minimal example's configuration is loaded and product kv100, variant release, resolved,
    // so that release_generate can write dir/out.zip.
    ASSERT_EQ(release_load_config_dir(KELVO_TEST_SOURCE_DIR "/examples/minimal"), 0);
    ReleaseConfig config;
    ASSERT_EQ(release_resolve_product("kv100", "release", false, false, Json::Value(), config), 0);
    EXPECT_EQ(release_generate(config, dir + "/out.zip"), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Release package generated successfully!"), std::string::npos) << log;

    // The events of the calls made, all queued by the time they returned.
    std::set<std::string> created;
    std::vector<std::string> renames;
    std::string from;
    // The buffer is aligned so that the cast to inotify_event below reads properly aligned
    // headers.
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = read(watch.get(), buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // An event with len 0 carries no name.
            const std::string name = e->len ? e->name : "";
            if (e->mask & IN_CREATE) created.insert(name);
            // A rename inside the watched directory queues IN_MOVED_FROM directly before its
            // IN_MOVED_TO, so the last source seen pairs with the next target without using the
            // cookie.
            if (e->mask & IN_MOVED_FROM) from = name;
            if (e->mask & IN_MOVED_TO) renames.push_back(from + " -> " + name);
            // Each event is its header plus len bytes of NUL-padded name.
            p += sizeof(inotify_event) + e->len;
        }
    // A rename is not IN_CREATE, so out.zip shows up only as a rename target; the one file created
    // must be the pending package.
    ASSERT_EQ(created.size(), 1u);
    const std::string pending = *created.begin();
    // rfind with a start of 0 tests for a prefix only.
    EXPECT_EQ(pending.rfind("out.zip.check.", 0), 0u) << pending;
    EXPECT_EQ(renames, std::vector<std::string>{pending + " -> out.zip"});
    EXPECT_TRUE(read_package_ziparchive(dir + "/out.zip").opened);
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir + "/out.zip").c_str(), &st), 0);
    // For example, a umask of 022 gives 0644, the mode open with 0666 would give to a new file.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
