// Images loaded from the package for a device's download limit, and shared.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <sparse/sparse.h>

#include "flash/client_util.h"
#include "flash/requests/download_limit.h"
#include "flash/script/script_commands.h"
#include "script_fixture.h"
#include "sparse_builder.h"

namespace {

// Hex needs a 0x or 0X prefix; otherwise the text is decimal, so "010" is 10, unlike partition
// values, where "10" is 16. Suffixes, empty text, a minus sign and anything above UINT64_MAX are
// refused.
TEST(DownloadLimit, Parses) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0x10000000", true, 268435456}, {"0X10", true, 16}, {"010", true, 10},
        {"4200", true, 4200},            {"0", true, 0},     {"0x", false, 0},
        {"12MB", false, 0},              {"", false, 0},     {"-5", false, 0},
        {"0x1g", false, 0},              {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0}, {"0x10000000000000000", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(parse_download_limit(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

std::vector<ZipItem> cache_items() {
    // fuse.bin holds bytes 0..127 in order. system.img is 5 blocks of 4096 (20480) bytes whose
    // values run 1..251 and are never zero; e.g. i=36 gives 252%251+1 = 2.
    std::string fuse(128, '\0');
    for (size_t i = 0; i < fuse.size(); ++i) fuse[i] = static_cast<char>(i);
    std::string system(5 * 4096, '\0');
    for (size_t i = 0; i < system.size(); ++i) system[i] = static_cast<char>((i * 7) % 251 + 1);
    return {{"download.json",
             R"([{"command": "boot", "image": "boot.img"},
                 {"command": "flash", "image": "system.img", "partition": "system"},
                 {"command": "fuse", "image": "fuse.bin"}])"},
            {"partition.bin", make_aptb(sample_rows())},
            {"boot.img", std::string(4201, 'b')},
            {"system.img", system},
            {"fuse.bin", fuse}};
}

// A load as the runner makes it for `command`: the device's limit asked of
// `d`, the kind from the command's row, a "flash" image bounded by its
// target. `why` gets the reason of a failure.
bool runner_load(Transport& d, const std::string& image, const std::string& command, LoadedImage& out,
                 const std::string& partition = std::string(), std::string* why = nullptr) {
    // The command's row decides the image kind, and a command with no row loads as
    // ImageKind::None.
    const ScriptCommand* row = script_command_named(command);
    ImageRequest request;
    request.command = command;
    request.image = image;
    request.kind = row ? row->image : ImageKind::None;
    // Only sparse loads are bounded by the partition's capacity from the package table.
    if (request.kind == ImageKind::Sparse) request.capacity = package_partition_capacity(partition);
    std::string reason;
    // A negative limit means the device's value was missing, unparsable or too small. The && then
    // skips the cache entirely, and `reason` comes from whichever step failed.
    request.limit = device_download_limit(d, reason);
    bool ok = request.limit >= 0 && image_cache_load(request, out, reason);
    if (why) *why = reason;
    return ok;
}

struct Load {
    bool ok;
    LoadedImage image;
    Captured io;
    // Bundles a load's result, captured output and failure reason.
    std::string why;  // the reason the "cannot load" line gives
};
Load load(const std::string& limit, const std::string& image, const std::string& command) {
    Load l{};
    l.io = run_on_thread([&] {
        FakeDevice d;
        // "-" leaves max-download-size unset, which differs from setting it to the empty string.
        if (limit != "-") d.vars["max-download-size"] = limit;
        l.ok = runner_load(d, image, command, l.image, std::string(), &l.why);
    });
    return l;
}

TEST(ImageCache, ChecksTheDeviceLimit) {
    PackageSession s;
    ASSERT_TRUE(s.open(cache_items()));
    struct Case {
        const char* limit;
        bool ok;
        const char* err;  // expected on stderr
        const char* out;  // expected on stdout
        const char* why;  // the reason of the "cannot load" line
    } cases[] = {
        {"-", false, "target didn't report max-download-size\n", "", "Input/output error"},
        {"", false, "target didn't report max-download-size\n", "", "Input/output error"},
        {" 0x10000000 ", true, "target reported max download size of 268435456 bytes\n", "", ""},
        {"010", false, "target reported max download size of 10 bytes\n",
         "target max download size is too small to hold the minimum sparse file\n",
         "the device's max download size of 10 bytes is below the 4200 the smallest sparse file needs"},
        {"0x", false, "couldn't parse max-download-size '0x'\n", "", "Invalid argument"},
        {"12MB", false, "couldn't parse max-download-size '12MB'\n", "", "Invalid argument"},
        {"4199", false, "", "target max download size is too small to hold the minimum sparse file\n",
         "the device's max download size of 4199 bytes is below the 4200 the smallest sparse file needs"},
        {"4200", true, "target reported max download size of 4200 bytes\n", "", ""},
        {"0xffffffffffffffff", false, "", "target max download size is too small",
         "the device's max download size of -1 bytes is below the 4200 the smallest sparse file needs"},
    };
    for (const auto& c : cases) {
        Load l = load(c.limit, "system.img", "flash");
        EXPECT_EQ(l.ok, c.ok) << c.limit;
        EXPECT_NE(l.io.err.find(c.err), std::string::npos) << c.limit << "\n" << l.io.err;
        EXPECT_NE(l.io.out.find(c.out), std::string::npos) << c.limit << "\n" << l.io.out;
        // A limit too small is the device's: the reason says so, not "Invalid argument".
        EXPECT_EQ(l.why, c.why) << c.limit;
    }
    // A zero limit fails without the "target reported" line.
    Load zero = load("0", "system.img", "flash");
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.io.err.find("target reported"), std::string::npos);
}

TEST(ImageCache, SharesOneEntryPerCommandImageAndLimit) {
    PackageSession s;
    ASSERT_TRUE(s.open(cache_items()));
    // 0x10000 and 65536 are the same limit, so the second load reuses the first entry and extracts
    // nothing.
    Load first = load("0x10000", "system.img", "flash");
    Load second = load("65536", "system.img", "flash");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(count_of(first.io.err, "extracting system.img (20 KB)...\n"), 1u) << first.io.err;
    EXPECT_EQ(count_of(second.io.err, "extracting"), 0u) << second.io.err;
    EXPECT_EQ(first.image.pieces, second.image.pieces);
    EXPECT_EQ(image_cache_size(), 1u);

    // pieces is a null-ended list; the 20 KB image fits one piece under a 64 KiB limit.
    ASSERT_NE(first.image.pieces[0], nullptr);
    EXPECT_EQ(first.image.pieces[1], nullptr);

    // Same image, other command: another entry, another extraction.
    Load boot = load("0x10000", "system.img", "boot");
    Load call = load("0x10000", "system.img", "call");
    ASSERT_TRUE(boot.ok && call.ok);
    EXPECT_EQ(count_of(call.io.err, "extracting system.img"), 1u);
    EXPECT_EQ(boot.image.kind, ImageKind::File);
    EXPECT_EQ(boot.image.size, 5 * 4096);
    EXPECT_NE(boot.image.fd, call.image.fd);
    // Another device limit: its own entry and extraction.
    Load otherLimit = load("0x20000", "system.img", "boot");
    ASSERT_TRUE(otherLimit.ok);
    EXPECT_EQ(count_of(otherLimit.io.err, "extracting system.img"), 1u);
    EXPECT_NE(otherLimit.image.fd, boot.image.fd);
    EXPECT_EQ(image_cache_size(), 4u);

    package_release_images();
    EXPECT_EQ(image_cache_size(), 0u);
}

TEST(ImageCache, CutsFlashImagesToTheLimit) {
    PackageSession s;
    ASSERT_TRUE(s.open(cache_items()));
    Load whole = load("0x10000", "system.img", "flash");
    // With a limit of 8192 the 20 KB image is split into several sparse pieces, each at most 8192
    // bytes with headers and CRC included.
    Load smaller = load("8192", "system.img", "flash");
    ASSERT_TRUE(whole.ok && smaller.ok);
    EXPECT_EQ(count_of(smaller.io.err, "extracting system.img"), 1u);
    size_t n = 0;
    for (; smaller.image.pieces[n]; ++n) {
        int64_t len = sparse_file_len(smaller.image.pieces[n], true, true);
        EXPECT_GT(len, 0);
        EXPECT_LE(len, 8192);
    }
    EXPECT_GT(n, 1u);
}

TEST(ImageCache, ConcurrentDevicesExtractOnce) {
    PackageSession s;
    ASSERT_TRUE(s.open(cache_items()));
    std::vector<LoadedImage> images(4);
    std::vector<int> ok(4, 0);
    // Four devices with the same key load at once; exactly one extraction happens and all get the
    // same pieces.
    Captured io = run_on_thread([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                FakeDevice d;
                d.vars["max-download-size"] = "0x10000";
                ok[i] = runner_load(d, "system.img", "flash", images[i]);
            });
        for (auto& t : threads) t.join();
    });
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(images[i].pieces, images[0].pieces);
    }
    EXPECT_EQ(count_of(io.err, "extracting system.img"), 1u) << io.err;
}

TEST(ImageCache, KindsByCommand) {
    PackageSession s;
    ASSERT_TRUE(s.open(cache_items()));
    // "fuse" loads into memory, and the 128 bytes must be 0..127.
    Load fuse = load("4200", "fuse.bin", "fuse");
    ASSERT_TRUE(fuse.ok);
    EXPECT_EQ(fuse.image.kind, ImageKind::Memory);
    ASSERT_EQ(fuse.image.size, 128);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(fuse.image.bytes[i], i);

    // A "boot" image of 4201 bytes fits a limit of 4201 but not one of 4200, a single byte short.
    Load fits = load("4201", "boot.img", "boot");
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.image.kind, ImageKind::File);
    EXPECT_EQ(fits.image.size, 4201);
    char first = 0;
    EXPECT_EQ(pread(fits.image.fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 'b');

    Load tooBig = load("4200", "boot.img", "boot");
    EXPECT_FALSE(tooBig.ok);
    EXPECT_NE(tooBig.io.err.find("No enough download area to hold image for command 'boot'\n"),
              std::string::npos);
    EXPECT_NE(tooBig.io.out.find("cannot load boot.img from flash: "), std::string::npos);

    // Refused and absent images add no entry, so only fuse and fits remain in the cache.
    Load absent = load("4200", "nothing.img", "boot");
    EXPECT_FALSE(absent.ok);
    EXPECT_NE(absent.io.err.find("archive does not contain 'nothing.img'\n"), std::string::npos);
    EXPECT_EQ(image_cache_size(), 2u);  // failures leave nothing behind
}

// The package's file changes once the download has started: rewritten in
// place with other images (as `cp` over it does), truncated, cut within its
// central directory, replaced by a smaller package in place or by a rename,
// removed. Every image still comes from the package that was opened, whole,
// and the change is said once.
TEST(ImageCache, ImagesComeFromThePackageAsOpened) {
    const std::vector<ZipItem> opened = cache_items();
    // "other" flips every image byte with 0x5a and adds notes.txt, so the length differs too.
    // "smaller" has no images at all.
    std::vector<ZipItem> other = opened;
    for (auto& item : other)
        if (item.name != "download.json" && item.name != "partition.bin")
            for (char& c : item.bytes) c = static_cast<char>(c ^ 0x5a);
    // Another length too: a rewrite within the file system's clock tick
    // leaves the times as they were.
    other.push_back({"notes.txt", "another package"});
    std::vector<ZipItem> smaller = {{"download.json", "[]"}, {"partition.bin", make_aptb(sample_rows())}};
    struct Case {
        const char* what;
        bool (*change)(const std::string& path, const std::string& otherZip, const std::string& smallerZip);
    } cases[] = {
        {"rewritten in place",
         [](const std::string& p, const std::string& o, const std::string&) {
             return overwrite_in_place(p, read_file(o));
         }},
        {"truncated", [](const std::string& p, const std::string&, const std::string&) { return truncate(p.c_str(), 0) == 0; }},
        {"cut within its central directory",
         [](const std::string& p, const std::string&, const std::string&) {
             return truncate(p.c_str(), static_cast<off_t>(read_file(p).size() - 40)) == 0;
         }},
        {"a smaller package in place",
         [](const std::string& p, const std::string&, const std::string& s) {
             return overwrite_in_place(p, read_file(s));
         }},
        {"replaced by a rename",
         [](const std::string& p, const std::string& o, const std::string&) {
             return rename(o.c_str(), p.c_str()) == 0;
         }},
        {"removed", [](const std::string& p, const std::string&, const std::string&) { return unlink(p.c_str()) == 0; }},
    };
    // Each case opens a fresh package and then changes its file before any load. All three images
    // loaded afterwards must still match the opened bytes.
    for (const auto& c : cases) {
        PackageSession s;
        ASSERT_TRUE(s.open(opened)) << c.what;
        std::string path = s.file("pkg.zip");
        ASSERT_TRUE(write_zip(s.file("other.zip"), other));
        ASSERT_TRUE(write_zip(s.file("smaller.zip"), smaller));
        ASSERT_TRUE(c.change(path, s.file("other.zip"), s.file("smaller.zip"))) << c.what;

        std::vector<std::string> got;
        Captured io = run_on_thread([&] {
            for (const char* name : {"boot.img", "system.img", "fuse.bin"}) {
                FakeDevice d;
                d.vars["max-download-size"] = "0x100000";
                LoadedImage image;
                std::string bytes = "<not loaded>";
                if (runner_load(d, name, "boot", image)) {
                    // The whole image is read from offset 0; a short read marks it "<unreadable>"
                    // so the comparison fails.
                    bytes.assign(static_cast<size_t>(image.size), '\0');
                    if (pread(image.fd, &bytes[0], bytes.size(), 0) != image.size) bytes = "<unreadable>";
                }
                got.push_back(bytes);
            }
        });
        // opened[2], [3] and [4] are boot.img, system.img and fuse.bin in cache_items order.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == opened[2 + i].bytes) << c.what << " " << opened[2 + i].name;
        // The change is reported once across all three loads.
        EXPECT_EQ(count_of(io.out, "release package '" + path +
                                       "' changed after it was opened: devices get the package as it was opened\n"),
                  1u)
            << c.what << "\n" << io.out;
    }
}

// A load on a download thread of its own, contained as the runner contains a
// script; whatever it finds, a waiting test never outlives it.
std::shared_future<bool> load_contained(const std::string& limit, const std::string& image,
                                        const std::string& partition) {
    // The thread holds copies of the strings and a shared pointer to the promise. It can therefore
    // finish after the test stops waiting and is detached, so a hung load cannot block the test.
    auto done = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> result = done->get_future().share();
    std::thread([done, limit, image, partition] {
        bool ok = fatal_contain(
            [&] {
                FakeDevice d;
                d.vars["max-download-size"] = limit;
                LoadedImage loaded;
                return runner_load(d, image, "flash", loaded, partition);
            },
            false);
        done->set_value(ok);
    }).detach();
    return result;
}

// Each bad container fails its own load with "cannot sparse read file", fast,
// while another device's load of a good image goes on beside it.
TEST(ImageCache, BadSparseImagesFailAloneAndFast) {
    using namespace sparse_test;
    std::string expanded;
    std::string good = good_image(expanded);
    std::string badCrc = good;
    // Flips one bit inside the good image so its checksum no longer matches.
    badCrc[28 + 12 + 5] ^= 1;
    std::string raw = pattern_blocks(1, 2);
    Header zeroBlock, huge, fewBlocks, moreBlocks, twoGiBBlock, bigBlock;
    // Each header breaks one rule: a zero block size, 0xFFFFFFFF blocks, fewer or more total
    // blocks than the chunks cover, or a 2 GiB block. Cases below add an empty chunk, a raw chunk
    // longer than its data, and a 20-byte cut.
    zeroBlock.blockSize = 0;
    huge.totalBlocks = 0xFFFFFFFF;
    fewBlocks.totalBlocks = 1;
    moreBlocks.totalBlocks = 5;
    twoGiBBlock.blockSize = 0x80000000u;
    // A block equal to the 0x10000 limit still fails, because its piece needs 65604 bytes once
    // headers are added.
    bigBlock.blockSize = 0x10000;  // with its headers more than the limit of 0x10000
    const char* const unreadable = "error: cannot sparse read file\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"zero-block.img", container(zeroBlock, {{kDontCare, 1, ""}}), unreadable},
        {"huge.img", container(huge, {{kDontCare, 0xFFFFFFFF, ""}}), unreadable},
        {"bad-crc.img", badCrc, unreadable},
        {"beyond.img", container(fewBlocks, {{kRaw, 1, raw}, {kDontCare, 1, ""}}), unreadable},
        {"short.img", container(moreBlocks, {{kRaw, 1, raw}}), unreadable},
        {"empty-chunk.img", container({}, {{kRaw, 1, raw}, {kRaw, 0, ""}, {kDontCare, 1, ""}}), unreadable},
        {"two-gib-block.img", container(twoGiBBlock, {{kDontCare, 1, ""}}), unreadable},
        {"raw-beyond-file.img", container({}, {{kRaw, 2, raw}}), unreadable},
        {"cut.img", good.substr(0, 20), unreadable},
        {"big-block.img", container(bigBlock, {{kRaw, 1, pattern_blocks(16, 5)}}),
         "sparse image 'big-block.img' refused: its blocks of 65536 bytes need pieces of at least 65604 bytes "
         "with their headers, more than the device's limit of 65536\n"},
    };
    std::vector<ZipItem> items = cache_items();
    items.push_back({"good.img", good});
    for (const auto& c : cases) items.push_back({c.name, c.bytes});
    PackageSession s;
    ASSERT_TRUE(s.open(items));

    int round = 0;
    for (const auto& c : cases) {
        // Standard error is captured around both loads so the bad image's line can be found.
        testing::internal::CaptureStderr();
        auto bad = load_contained("0x10000", c.name, "modem");
        // A limit of its own each round: the good image is extracted anew.
        auto other = load_contained(std::to_string(0x10000 + 4096 * ++round), "good.img", "modem");
        // Ten seconds bounds each wait; a load still running then fails the test instead of
        // hanging it.
        bool badDone = bad.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        bool otherDone = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(badDone) << c.name << " still loading";
        ASSERT_TRUE(otherDone) << c.name << ": the other device waits";
        EXPECT_FALSE(bad.get()) << c.name;
        EXPECT_TRUE(other.get()) << c.name;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << "\n" << err;
    }
    // Each round adds one good entry and no bad ones.
    EXPECT_EQ(image_cache_size(), size_t(round)) << "only the good image is cached";
}

// The partition table bounds what an image takes on the device, container or
// plain: each fits "modem" (2 MiB); a partition the table gives 16 KiB takes
// a plain image of up to 16 KiB in whole blocks and refuses a byte more.
TEST(ImageCache, ImagesAreBoundedByThePartition) {
    using namespace sparse_test;
    Header big;
    // 0x100 blocks of the default 4096 bytes expand to 1 MiB: this fits modem's 2 MiB but not
    // tiny's 0x4000.
    big.totalBlocks = 0x100;  // 1 MiB
    std::vector<ZipItem> items = cache_items();
    std::vector<AptbRow> rows = sample_rows();
    rows.push_back({"tiny", "raw", 0x800000, 0x4000, 0, 0x4000, 2});
    for (auto& item : items)
        if (item.name == "partition.bin") item.bytes = make_aptb(rows);
    items.push_back({"big.img", container(big, {{kDontCare, 0x100, ""}})});
    items.push_back({"plain16k.img", std::string(0x4000, 'p')});
    // 0x3001 (12289) rounds up to 16384 and fits tiny exactly. 0x4001 (16385) rounds up to 20480,
    // one block over.
    items.push_back({"plain-short.img", std::string(0x3001, 'q')});  // one block short once padded
    items.push_back({"plain-over.img", std::string(0x4001, 'r')});
    PackageSession s;
    ASSERT_TRUE(s.open(items));
    struct Case {
        const char* image;
        const char* partition;
        bool ok;
        const char* line;  // on standard error when refused
    };
    const Case cases[] = {
        {"big.img", "modem", true, ""},
        {"big.img", "tiny", false, "sparse image 'big.img' refused: expands to 1048576 bytes, more than the 16384"},
        {"plain-over.img", "modem", true, ""},
        {"plain16k.img", "tiny", true, ""},
        {"plain-short.img", "tiny", true, ""},
        {"plain-over.img", "tiny", false,
         "image 'plain-over.img' refused: it takes 20480 bytes (its 16385 rounded up to whole 4096-byte blocks), "
         "more than the 16384 its target holds\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " to " + c.partition);
        testing::internal::CaptureStderr();
        std::string why;
        // fatal_contain wraps the load as in load_contained, so a refusal returns false here.
        bool ok = fatal_contain(
            [&] {
                FakeDevice d;
                d.vars["max-download-size"] = "0x10000";
                LoadedImage loaded;
                return runner_load(d, c.image, "flash", loaded, c.partition, &why);
            },
            false);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        // A refused plain image gives the EFBIG text as its reason.
        if (!c.ok && std::string(c.image).rfind("plain", 0) == 0) {
            EXPECT_EQ(why, strerror(EFBIG));
        }
    }
}

}  // namespace
