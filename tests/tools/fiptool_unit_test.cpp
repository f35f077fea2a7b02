// The package packer through its entry: files passed as descriptor numbers,
// packages checked byte for byte and with an independent python reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/common/tool_invocation.h"

namespace {

namespace fs = std::filesystem;

// UUID text that the tool is expected to print for the tb-fw image; the python reader reports
// entries in this form.
const char kTbFw[] = "5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A";
const char kSocFw[] = "47D4086D-4CFE-9846-9B95-2950CBBD5A00";
// A UUID that the tool does not know as a named image, so it is packed only through --blob; in
// lowercase to show that input case does not matter.
const char kBlob[] = "0123abcd-4567-89ef-0011-223344556677";
// The same UUID as the tool prints it back, with every hex letter in uppercase.
const char kBlobUpper[] = "0123ABCD-4567-89EF-0011-223344556677";

// A scratch directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp fills in the X's of the template in place, so tmpl holds the real directory name on
    // success; on failure path_ stays empty and the destructor removes nothing.
    TempDir() {
        char tmpl[] = "/tmp/kelvo_fip_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // The error_code overload of remove_all keeps a failing cleanup from throwing out of the
        // destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file the test owns by descriptor; the tool sees it as "%d".
struct FdFile {
    // The descriptor the test keeps; the tool is handed only its number, so the test can inspect
    // position and flags after a run.
    UniqueFd fd;
    std::string path;
    // Decimal descriptor number, the form the tool takes in place of a file name.
    std::string num() const { return std::to_string(fd.get()); }
};

FdFile open_file(const std::string& path, const std::string& content = "") {
    // O_TRUNC empties any earlier file of that name; O_CLOEXEC sets the descriptor flag that a
    // later test checks is still present after the tool has run.
    FdFile f{UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), path};
    // A short or failed write resets the descriptor, so a test fails on it rather than packing
    // partial content.
    if (!content.empty() && write(f.fd.get(), content.data(), content.size()) != ssize_t(content.size()))
        f.fd.reset();
    // Rewinds after writing so the descriptor starts at offset 0, as a fresh file would.
    lseek(f.fd.get(), 0, SEEK_SET);
    return f;
}

std::string read_path(const std::string& path) {
    // Opened in binary mode so that zero bytes in packages come back unchanged; a missing file
    // yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Exit status of one tool run with everything it wrote to standard output and standard error.
struct RunResult {
    int rc;
    std::string out;
    std::string err;
};

// Runs the tool with standard output and error sent into files.
RunResult run(std::vector<std::string> args) {
    // The program name goes in argv[0] so fiptool_main sees a normal command line.
    args.insert(args.begin(), "fiptool");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change size until the call returns.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Each run gets its own scratch directory for the captured streams, removed when run returns.
    TempDir dir;
    FdFile out = open_file(dir.file("stdout")), err = open_file(dir.file("stderr"));
    // Flushing before the redirection keeps anything the test process had buffered from landing in
    // the captured files.
    fflush(stdout);
    fflush(stderr);
    // The original descriptors 1 and 2 are duplicated so they can be put back after the call.
    UniqueFd saved_out(dup(1)), saved_err(dup(2));
    dup2(out.fd.get(), 1);
    dup2(err.fd.get(), 2);
    int rc = fiptool_main(int(args.size()), argv.data());
    // Flushing again before restoring pushes the tool's buffered stdio output into the capture
    // files and not onto the real terminal.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out.get(), 1);
    dup2(saved_err.get(), 2);
    // The capture files are read by path after the streams are restored, so the tool has nothing
    // left to write into them.
    return {rc, read_path(out.path), read_path(err.path)};
}

std::string parse_with_python(const std::string& path) {
    // KELVO_SOURCE_DIR is a string literal joined at compile time; the package path is put in
    // single quotes for the shell.
    std::string cmd = "python3 " KELVO_SOURCE_DIR "/tests/common/fip_parse.py '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

// Little-endian helpers for vectors written straight from the format.
void le(std::string& s, uint64_t v, int bytes) {
    // Writes the low byte first; for positions 8 and up it writes zeros, so le(s, 0, 16) adds
    // sixteen zero bytes.
    for (int i = 0; i < bytes; ++i) s += i < 8 ? char(v >> (8 * i)) : '\0';
}
std::string uuid_bytes(const char* text) {
    std::string s;
    // Turns each pair of hex digits into one byte in the order written, skipping dashes, so 36
    // characters give 16 bytes with no reordering of fields.
    for (const char* p = text; *p; ++p) {
        if (*p == '-') continue;
        s += char(std::stoi(std::string(p, 2), nullptr, 16));
        // The loop's own increment then moves past the second digit of the pair.
        ++p;
    }
    return s;
}

class Fip : public ::testing::Test {
protected:
    // Each test gets a fresh scratch directory for its images and packages.
    TempDir dir;
    // Opens a named image in the test's directory with the given content, rewound to its start.
    FdFile image(const std::string& name, const std::string& content) { return open_file(dir.file(name), content); }
};

// A package with no images is a 16-byte header plus a 40-byte terminator entry, 56 bytes, rounded
// up to the alignment.
TEST_F(Fip, EmptyPackageIsHeaderAndTerminatorPaddedToTheAlignment) {
    struct Case {
        const char* align;
        size_t length;
    } cases[] = {{nullptr, 56}, {"4", 56}, {"8", 56}, {"16", 64}, {"4096", 4096}, {"0x10", 64}, {"020", 16 + 40 + 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.align ? c.align : "default");
        FdFile out = image("out.fip", "");
        std::vector<std::string> args = {"create"};
        // The insert with a braced list adds both the option and its value at the end.
        if (c.align) args.insert(args.end(), {"--align", c.align});
        args.push_back(out.num());
        ASSERT_EQ(run(args).rc, 0);
        EXPECT_EQ(parse_with_python(out.path),
                  "header AA640001 12345678 0000000000000000\nend " + std::to_string(c.length) + "\nlength " +
                      std::to_string(c.length) + "\npadding zero\n");
        // The caller's position ends behind the last byte written.
        EXPECT_EQ(lseek(out.fd.get(), 0, SEEK_CUR), off_t(c.length));
    }
}

// Images are laid out in the tool's table order, not the order of the options, each starting on an
// aligned offset.
TEST_F(Fip, ImagesFollowTheTableOrderAtAlignedOffsets) {
    FdFile tb = image("tb", "AAAAA"), soc = image("soc", "BBB"), out = image("out.fip", "");
    // soc-fw first on the command line; the table puts tb-fw first.
    ASSERT_EQ(run({"create", "--align", "4", "--soc-fw", soc.num(), "--tb-fw", tb.num(), out.num()}).rc, 0);

    // Byte for byte: header of two 32-bit words and a 64-bit flags field, then 40-byte entries of
    // UUID, offset, size and flags.
    std::string expect;
    le(expect, 0xAA640001, 4);
    le(expect, 0x12345678, 4);
    le(expect, 0, 8);
    expect += uuid_bytes(kTbFw);
    // Metadata is 16 + 3 * 40 = 136 bytes, header plus two entries plus terminator, so tb-fw
    // starts at 136.
    le(expect, 136, 8);
    le(expect, 5, 8);
    le(expect, 0, 8);
    expect += uuid_bytes(kSocFw);
    // 136 + 5 = 141, raised to the next multiple of 4, puts soc-fw at 144.
    le(expect, 144, 8);
    le(expect, 3, 8);
    le(expect, 0, 8);
    // The terminator entry has an all-zero UUID, the end offset, then sixteen zero bytes for size
    // and flags.
    expect += std::string(16, '\0');
    // 144 + 3 = 147 rounds up to 148, where the package ends.
    le(expect, 148, 8);
    le(expect, 0, 16);
    // Gaps between images and the tail are filled with zero bytes: three after "AAAAA", one after
    // "BBB".
    expect += "AAAAA" + std::string(3, '\0') + "BBB" + std::string(1, '\0');
    EXPECT_EQ(read_path(out.path), expect);
    EXPECT_EQ(parse_with_python(out.path), std::string("header AA640001 12345678 0000000000000000\n") +
                                               "entry " + kTbFw + " 136 5 0\nentry " + kSocFw +
                                               " 144 3 0\nend 148\nlength 148\npadding zero\n");
}

TEST_F(Fip, BlobsComeLastAndFixedOffsetsTakeNoRoom) {
    // Four entries with the terminator make 16 + 4 * 40 = 176 bytes of metadata before the first
    // payload.
    FdFile tb = image("tb", "tb-image"), blob = image("blob", "blob!"), nt = image("nt", "NT"),
           out = image("out.fip", "");
    // The blob has a fixed offset: an entry with its real size, no payload in the file.
    RunResult r = run({"create", "--align", "16", "--blob", std::string("file=") + blob.num() + ",uuid=" + kBlob,
                       "-o", std::string("uuid=") + kBlob + ",offset=0x100000", "--nt-fw", nt.num(), "--tb-fw",
                       tb.num(), out.num(), "ignored-operand"});
    // The trailing "ignored-operand" does not fail the run; only the first operand names the
    // output.
    ASSERT_EQ(r.rc, 0) << r.err;
    // tb-fw's 8 bytes end at 184, rounded to 192 for nt-fw; nt-fw's 2 bytes end at 194, rounded to
    // 208; the blob's entry records 0x100000 and its real size 5 but takes no bytes in the file.
    EXPECT_EQ(parse_with_python(out.path),
              std::string("header AA640001 12345678 0000000000000000\n") + "entry " + kTbFw +
                  " 176 8 0\n"                                                      // 16+4*40=176
                  "entry D6D0EEA7-FCEA-D54B-9782-9934F234B6E4 192 2 0\n"            // nt-fw
                  "entry " + kBlobUpper + " 1048576 5 0\n"
                  "end 208\nlength 208\npadding zero\n");
    // Shows the fixed-offset blob's content is absent from the package.
    EXPECT_EQ(read_path(out.path).find("blob!"), std::string::npos);
}

// A --blob whose UUID matches a named image packs the same package as that image's own option.
TEST_F(Fip, BlobWithAKnownUuidIsThatImage) {
    FdFile a = image("a", "first"), b = image("b", "second"), out1 = image("o1", ""), out2 = image("o2", "");
    // Option values are comma-separated key=value pairs, in either order.
    ASSERT_EQ(run({"create", "--blob", std::string("uuid=") + kTbFw + ",file=" + a.num(), out1.num()}).rc, 0);
    // `a` is left at its end; the next run still packs it whole.
    ASSERT_EQ(lseek(a.fd.get(), 0, SEEK_CUR), 5);
    ASSERT_EQ(run({"create", "--tb-fw", a.num(), out2.num()}).rc, 0);
    EXPECT_EQ(read_path(out1.path), read_path(out2.path));
    // The last value given for an image wins, whichever option gave it.
    FdFile out3 = image("o3", "");
    ASSERT_EQ(run({"create", "--tb-fw", a.num(), "-b", std::string("uuid=") + kTbFw + ",file=" + b.num(),
                   out3.num()}).rc,
              0);
    // With two entries plus terminator the payload starts at 16 + 2 * 40 = 96; only "second" is
    // found there, so the earlier --tb-fw value was dropped.
    EXPECT_EQ(read_path(out3.path).substr(16 + 2 * 40), "second");
}

// An --offset must come after the --blob that gave its UUID; the options are processed in
// command-line order.
TEST_F(Fip, OffsetNeedsAnExistingDescriptor) {
    FdFile blob = image("blob", "x"), out = image("out.fip", "");
    std::string b = std::string("uuid=") + kBlob + ",file=" + blob.num();
    std::string o = std::string("uuid=") + kBlob + ",offset=4096";
    RunResult before = run({"create", "--offset", o, "--blob", b, out.num()});
    EXPECT_EQ(before.rc, 1);
    // Usage text starting at position 0 of standard output, an exit status of 1, and an untouched
    // output show the error is found before anything is written.
    EXPECT_EQ(before.out.rfind("fiptool create [opts] FIP_FILENAME\n", 0), 0u);
    EXPECT_EQ(read_path(out.path), "");
    RunResult after = run({"create", "--blob", b, "--offset", o, out.num()});
    EXPECT_EQ(after.rc, 0) << after.err;
}

// Every bad value gives status 1 and an empty output file; malformed numbers and UUIDs give one
// ERROR line, while missing or conflicting parts give the usage text.
TEST_F(Fip, BadOptionValuesFailTheRunAndWriteNothing) {
    FdFile img = image("img", "data"), out = image("out.fip", "");
    std::string f = img.num();
    const std::string usage = "usage";
    struct Case {
        std::vector<std::string> args;
        // An empty err means standard error must be empty, since the usage goes to standard
        // output.
        std::string err;  // the whole of standard error, or empty when the usage text is printed instead
        std::string out_prefix;
    } cases[] = {
        {{"--align", "3"}, "ERROR: Invalid alignment: 3\n", ""},
        {{"--align", "0"}, "ERROR: Invalid alignment: 0\n", ""},
        {{"--align", "8x"}, "ERROR: Invalid alignment: 8x\n", ""},
        {{"--align", "0x100000000"}, "ERROR: Invalid alignment: 0x100000000\n", ""},
        {{"--plat-toc-flags", "10000"}, "ERROR: Invalid platform ToC flags: 10000\n", ""},
        {{"--plat-toc-flags", "1g"}, "ERROR: Invalid platform ToC flags: 1g\n", ""},
        {{"--blob", "uuid=0123abcd-4567-89ef-0011-22334455667,file=" + f},
         "ERROR: Invalid UUID: 0123abcd-4567-89ef-0011-22334455667\n", ""},
        {{"--blob", "uuid=0123abcd+4567-89ef-0011-223344556677,file=" + f},
         "ERROR: Invalid UUID: 0123abcd+4567-89ef-0011-223344556677\n", ""},
        {{"--blob", "uuid=0123abcd-4567-89ef-0011-2233445566zz,file=" + f},
         "ERROR: Invalid UUID: 0123abcd-4567-89ef-0011-2233445566zz\n", ""},
        {{"--offset", std::string("uuid=") + kTbFw + ",offset=0x10zz"}, "ERROR: Invalid offset address: 0x10zz\n",
         ""},
        {{"--offset", std::string("uuid=") + kTbFw + ",offset=-16"}, "ERROR: Invalid offset address: -16\n", ""},
        {{"--blob", std::string("uuid=") + kBlob}, "", "fiptool create"},                        // no file
        {{"--blob", "uuid=00000000-0000-0000-0000-000000000000,file=" + f}, "", "fiptool create"},  // zero UUID
        {{"--blob", "file=" + f}, "", "fiptool create"},
        {{"--offset", std::string("uuid=") + kTbFw + ",offset=0"}, "", "fiptool create"},
        {{"--offset", ""}, "", "fiptool create"},
        {{"--offset", std::string("uuid=") + kBlob + ",offset=16"}, "", "fiptool create"},  // no such blob
        {{"--bogus", "1"}, "", "fiptool create"},
        {{"--tb-fw"}, "", "fiptool create"},  // value missing, no operand
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        // Each case runs after a valid --tb-fw, so only the case's own option can cause the
        // failure.
        std::vector<std::string> args = {"create", "--tb-fw", f};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // For the bare "--tb-fw" case no output operand is added, so that option has no value to
        // take.
        if (c.args[0] != "--tb-fw") args.push_back(out.num());
        RunResult r = run(args);
        // Failures here give status 1 every time, never some other nonzero code.
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.err);
        // An empty prefix matches any output, so the ERROR cases only check standard error.
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        EXPECT_EQ(read_path(out.path), "");
    }
}

// The flags field is printed as 16 hex digits; the first 33 characters end with its upper 8, bits
// 32 to 63.
TEST_F(Fip, PlatformFlagsLandInBits32To47) {
    FdFile out = image("out.fip", "");
    // Repeated flag options combine: 0x1 and "8000", read as hex, give 0x8001, which is why
    // "10000" above exceeds the 16 bits.
    ASSERT_EQ(run({"create", "--plat-toc-flags", "0x1", "--plat-toc-flags", "8000", out.num()}).rc, 0);
    EXPECT_EQ(parse_with_python(out.path).substr(0, 33), "header AA640001 12345678 00008001");
}

TEST_F(Fip, UnreadableImagesFailAndLeaveTheCallersDescriptorsOpen) {
    FdFile img = image("img", "0123456789"), out = image("out.fip", "");
    // No descriptor with this number is open in the test process, so the tool gets a failing
    // descriptor.
    const int closed = 999999;  // far above anything this process opens
    RunResult r = run({"create", "--tb-fw", std::to_string(closed), out.num()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ERROR: fopen " + std::to_string(closed) + ": Bad file descriptor\n");
    // A value that is not a number fails with the same message as a closed descriptor.
    EXPECT_EQ(run({"create", "--tb-fw", "img.bin", out.num()}).err, "ERROR: fopen img.bin: Bad file descriptor\n");

    // A pipe cannot be read from its start.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The tool seeks to an image's start before reading, so a pipe fails with "Illegal seek".
    UniqueFd rd(ends[0]), wr(ends[1]);
    r = run({"create", "--tb-fw", std::to_string(rd.get()), out.num()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ERROR: fopen " + std::to_string(rd.get()) + ": Illegal seek\n");
    // F_GETFD still returns FD_CLOEXEC, so both descriptors are open after the failed run and
    // their flag is unchanged.
    EXPECT_EQ(fcntl(img.fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(out.fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(read_path(out.path), "");

    // An output descriptor that is not open.
    lseek(img.fd.get(), 0, SEEK_SET);
    // An output given by a descriptor that is not open fails like a closed input.
    r = run({"create", "--tb-fw", img.num(), std::to_string(closed)});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ERROR: fopen " + std::to_string(closed) + ": Bad file descriptor\n");
}

// Usage and help texts go to standard output with nothing on standard error; most help requests
// exit with 1, while "help help" and "version" exit with 0.
TEST_F(Fip, GlobalSyntaxAndHelp) {
    const std::string global = "usage: fiptool [--verbose] <command> [<args>]\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out_prefix;
    } cases[] = {
        {{}, 1, global},
        {{"--verbose"}, 1, global},
        {{"--quiet", "info", "x"}, 1, global},
        {{"frobnicate"}, 1, global},
        {{"help"}, 1, global},
        {{"help", "create"}, 1, "fiptool create [opts] FIP_FILENAME\n\nOptions:\n  --align <value>\t\t"},
        {{"help", "remove"}, 1, "fiptool remove [opts] FIP_FILENAME\n"},
        {{"help", "version"}, 1, "fiptool version\n"},
        {{"help", "help"}, 0, "No help for subcommand 'help'\n"},
        {{"version"}, 0, "Unknown version\n"},
        {{"-v", "version"}, 0, "Unknown version\n"},
        {{"create"}, 1, "fiptool create [opts] FIP_FILENAME\n"},
        {{"update"}, 1, "fiptool update [opts] FIP_FILENAME\n"},
        {{"unpack"}, 1, "fiptool unpack [opts] FIP_FILENAME\n"},
        {{"remove"}, 1, "fiptool remove [opts] FIP_FILENAME\n"},
        {{"info"}, 1, "fiptool info FIP_FILENAME\n"},
        {{"info", "a", "b"}, 1, "fiptool info FIP_FILENAME\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        // The trace is set after the run, but it still labels each expectation that follows.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The create help aligns option names into a column, and remove's lists names without FILENAME
    // since removal takes no value.
    RunResult h = run({"help", "create"});
    EXPECT_NE(h.out.find("  --tb-fw            FILENAME\tTrusted Boot Firmware BL2\n"), std::string::npos);
    EXPECT_NE(h.out.find("  --trusted-key-cert FILENAME\tTrusted key certificate\n"), std::string::npos);
    RunResult rm = run({"help", "remove"});
    EXPECT_NE(rm.out.find("  --nt-dsp-cert     \tNon-Trusted DSP content certificate\n"), std::string::npos);
}

// A package on disk with tb-fw "AAAAA", soc-fw "BBB" and a blob "blob!".
class FipPackage : public Fip {
protected:
    // Path of the package the fixture builds; the tests use this name rather than a descriptor.
    std::string pkg;
    void SetUp() override {
        FdFile tb = image("tb", "AAAAA"), soc = image("soc", "BBB"), blob = image("blob", "blob!");
        pkg = dir.file("pkg.fip");
        FdFile out = open_file(pkg);
        // Flags "12" is read as hex and lands as 0x1200000000, which later tests check is kept or
        // replaced.
        ASSERT_EQ(run({"create", "--plat-toc-flags", "12", "--tb-fw", tb.num(), "--soc-fw", soc.num(), "--blob",
                       std::string("uuid=") + kBlob + ",file=" + blob.num(), out.num()})
                      .rc,
                  0);
    }
};

TEST_F(FipPackage, InfoListsTheImagesAndVerboseAddsDigests) {
    RunResult r = run({"info", pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Three entries plus terminator give 0xB0 bytes of metadata; by default images follow each
    // other with no gap, 0xB0 + 5 = 0xB5 and 0xB5 + 3 = 0xB8.
    EXPECT_EQ(r.out,
              "Trusted Boot Firmware BL2: offset=0xB0, size=0x5, cmdline=\"--tb-fw\"\n"
              "EL3 Runtime Firmware BL31: offset=0xB5, size=0x3, cmdline=\"--soc-fw\"\n" +
                  std::string(kBlobUpper) + ": offset=0xB8, size=0x5, cmdline=\"--blob\"\n");
    EXPECT_EQ(r.err, "");

    r = run({"--verbose", "info", pkg});
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("cmdline=\"--tb-fw\", sha256=11770b3ea657fe68cba19675143e4715c8de9d763d3c21a85af6b7513d43997d\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("cmdline=\"--soc-fw\", sha256=dcdb704109a454784b81229d2b05f368692e758bfa33cb61d04c1b93791b0273\n"),
              std::string::npos);
    // Verbose mode prints the header fields as DEBUG lines on standard error, and info adds a
    // sha256 digest of each image.
    EXPECT_EQ(r.err,
              "DEBUG: toc_header[name]: 0xAA640001\nDEBUG: toc_header[serial_number]: 0x12345678\n"
              "DEBUG: toc_header[flags]: 0x1200000000\n");
}

TEST_F(FipPackage, DamagedPackagesAreRefused) {
    std::string good = read_path(pkg);
    // Byte 16 + 40 is where the second entry's UUID starts, here soc-fw's.
    std::string dup = good;  // soc-fw's entry carries tb-fw's UUID
    dup.replace(16 + 40, 16, uuid_bytes(kTbFw));
    std::string beyond = good;  // tb-fw's size runs past the end
    // Byte 16 + 24 is the low byte of the first entry's size field; 0x40 makes tb-fw 64 bytes,
    // past the 189-byte file.
    beyond[16 + 24] = char(0x40);
    std::string wraps = good;  // offset + size overflows
    // Bytes 32 to 39 are the first entry's offset; all 0xFF makes offset plus size overflow 64
    // bits.
    for (int i = 0; i < 8; ++i) wraps[16 + 16 + i] = char(0xFF);
    std::string noterm = good.substr(0, 16) + uuid_bytes(kTbFw);  // one entry, then the file ends
    le(noterm, 0, 8);
    le(noterm, 16, 8);
    le(noterm, 0, 8);
    // Only 39 zero bytes follow, one short of a full 40-byte entry, so no terminator can be read.
    noterm += std::string(39, '\0');
    struct Case {
        std::string name, content, err;
    } cases[] = {
        {"short", std::string("\x01\x00\x64\xAA", 4), "ERROR: FIP %s is truncated\n"},
        {"other", std::string(64, 'x'), "ERROR: %s is not a FIP file\n"},
        {"noterm", noterm, "ERROR: FIP %s does not have a ToC terminator entry\n"},
        {"beyond", beyond, "ERROR: FIP %s is corrupted\n"},
        {"wraps", wraps, "ERROR: FIP %s is corrupted\n"},
        {"dup", dup, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        // The damaged package is written to a fresh file by name; the temporary stream is closed
        // at the end of the statement, before the run.
        std::ofstream(path, std::ios::binary) << c.content;
        RunResult r = run({"info", path});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, "");
        if (!c.err.empty()) {
            std::string want = c.err;
            // Each expected message names the package by the path the test passed, put in place of
            // %s.
            want.replace(want.find("%s"), 2, path);
            EXPECT_EQ(r.err, want);
        } else {
            // For the duplicate UUID only the ERROR prefix is checked.
            EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u);
        }
    }
    RunResult missing = run({"info", dir.file("absent")});
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.err, "ERROR: fopen " + dir.file("absent") + ": No such file or directory\n");
}

TEST_F(FipPackage, UpdateReplacesAndAddsImagesKeepingTheOtherHeaderBits) {
    // Bits outside 32..47 of the read header survive; the given flags replace the platform's.
    std::string raw = read_path(pkg);
    // Byte 8 is the lowest byte of the flags field, so this sets bits 0 to 7 to 5 outside the
    // platform bits.
    raw[8] = 0x5;
    std::ofstream(pkg, std::ios::binary) << raw;

    FdFile tb = image("tb2", "NEWTB"), nt = image("nt", "NTNT"), out = image("out.fip", "");
    // With -o the result goes to a new descriptor and the input package is only read.
    RunResult r = run({"--verbose", "update", "--tb-fw", tb.num(), "--nt-fw", nt.num(), "--plat-toc-flags", "3",
                       "--align", "4", "-o", out.num(), pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("DEBUG: Replacing tb-fw with " + tb.num() + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: Adding image " + nt.num() + "\n"), std::string::npos);
    // Five entries with terminator give 216; with alignment 4, tb-fw 216 + 5 rounds to 224, soc-fw
    // 227 to 228, nt-fw 232 and the blob 237 to 240; the new nt-fw comes before the blob.
    EXPECT_EQ(parse_with_python(out.path), std::string("header AA640001 12345678 0000000300000005\n") +
                                               "entry " + kTbFw + " 216 5 0\n" +     // 16+5*40
                                               "entry " + kSocFw + " 224 3 0\n" +
                                               "entry D6D0EEA7-FCEA-D54B-9782-9934F234B6E4 228 4 0\n" +
                                               "entry " + kBlobUpper + " 232 5 0\n" +
                                               "end 240\nlength 240\npadding zero\n");
    std::string bytes = read_path(out.path);
    EXPECT_EQ(bytes.substr(216, 5), "NEWTB");
    EXPECT_EQ(bytes.substr(232, 5), "blob!");
    EXPECT_EQ(read_path(pkg), raw);  // written to --out only

    // Without "--out" the package is rewritten in place; without flags its own stay.
    lseek(nt.fd.get(), 0, SEEK_SET);
    ASSERT_EQ(run({"update", "--nt-fw", nt.num(), pkg}).rc, 0);
    // No flag option here, so the package's own 0x12 stays along with the low 5.
    EXPECT_EQ(parse_with_python(pkg).substr(0, 42), "header AA640001 12345678 0000001200000005\n");
    // Adding nt-fw makes five entries, metadata 0xD8; tb-fw and soc-fw take 8 bytes, so nt-fw
    // lands at 0xE0.
    EXPECT_NE(run({"info", pkg}).out.find("Non-Trusted Firmware BL33: offset=0xE0, size=0x4"), std::string::npos);

    // A package that does not exist yet is made from the images alone.
    std::string fresh = dir.file("fresh.fip");
    lseek(nt.fd.get(), 0, SEEK_SET);
    ASSERT_EQ(run({"update", "--nt-fw", nt.num(), fresh}).rc, 0);
    // An update naming a path that does not exist yet behaves like create: 16 + 2 * 40 = 96, then
    // four bytes to 100, with zero flags.
    EXPECT_EQ(parse_with_python(fresh), std::string("header AA640001 12345678 0000000000000000\n") +
                                            "entry D6D0EEA7-FCEA-D54B-9782-9934F234B6E4 96 4 0\n"
                                            "end 100\nlength 100\npadding zero\n");
}

TEST_F(FipPackage, UnpackWritesEveryImageOrOnlyTheNamedOnes) {
    TempDir all;
    // Unpacking everything writes each image as its option name plus ".bin", and a blob under its
    // uppercase UUID plus ".bin".
    RunResult r = run({"-v", "unpack", "--out", all.path(), pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_path(all.file("tb-fw.bin")), "AAAAA");
    EXPECT_EQ(read_path(all.file("soc-fw.bin")), "BBB");
    EXPECT_EQ(read_path(all.file(std::string(kBlobUpper) + ".bin")), "blob!");
    EXPECT_NE(r.err.find("DEBUG: Unpacking tb-fw.bin\n"), std::string::npos);

    // Existing files stay unless forced.
    std::ofstream(all.file("tb-fw.bin")) << "old";
    // A file already present is kept with a warning, and the run still exits with 0.
    r = run({"unpack", "-o", all.path(), pkg});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.err.find("WARN: File tb-fw.bin already exists, use --force to overwrite it\n"), std::string::npos);
    EXPECT_EQ(read_path(all.file("tb-fw.bin")), "old");
    ASSERT_EQ(run({"unpack", "--force", "--out", all.path(), pkg}).rc, 0);
    EXPECT_EQ(read_path(all.file("tb-fw.bin")), "AAAAA");

    // Named images only, to the names given; a missing one is a warning.
    TempDir some;
    // With image options given, only those images are written, to the file names given, relative
    // to the --out directory.
    r = run({"unpack", "--soc-fw", "soc.img", "--nt-fw", "nt.img", "-b",
             std::string("uuid=") + kBlob + ",file=b.img", "--out", some.path(), pkg});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "WARN: nt-fw does not exist in " + pkg + "\n");
    EXPECT_EQ(read_path(some.file("soc.img")), "BBB");
    EXPECT_EQ(read_path(some.file("b.img")), "blob!");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(some.path())) files += e.is_regular_file();
    // Two files: soc.img and b.img, with nothing written for the missing nt-fw.
    EXPECT_EQ(files, 2u);

    r = run({"unpack", "--out", dir.file("no-such-dir"), pkg});
    EXPECT_EQ(r.rc, 1);
    // The tool changes into the --out directory first, so a missing directory fails with a chdir
    // error.
    EXPECT_EQ(r.err, "ERROR: chdir " + dir.file("no-such-dir") + ": No such file or directory\n");
}

TEST_F(FipPackage, RemoveDropsImagesAndRelaysOut) {
    FdFile out = image("out.fip", "");
    // remove takes image options without values and --blob with only a UUID.
    RunResult r = run({"-v", "remove", "--tb-fw", "--nt-fw", "--blob", std::string("uuid=") + kBlob, "--align", "8",
                       "--out", out.num(), pkg});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("DEBUG: Removing tb-fw\n"), std::string::npos);
    EXPECT_NE(r.err.find("DEBUG: Removing " + std::string(kBlobUpper) + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("WARN: nt-fw does not exist in " + pkg + "\n"), std::string::npos);
    // Only soc-fw is left: 16 + 2 * 40 = 96, three bytes to 99, rounded to 104 by alignment 8; the
    // 0x12 flags survive.
    EXPECT_EQ(parse_with_python(out.path), std::string("header AA640001 12345678 0000001200000000\n") + "entry " +
                                               kSocFw + " 96 3 0\nend 104\nlength 104\npadding zero\n");
    EXPECT_EQ(read_path(out.path).substr(96, 3), "BBB");

    // An output that already holds data is kept unless forced.
    r = run({"remove", "--soc-fw", "--out", out.num(), pkg});
    EXPECT_EQ(r.rc, 1);
    // The output descriptor now holds the previous result, so without --force the run fails with
    // status 1.
    EXPECT_EQ(r.err, "ERROR: File " + out.num() + " already exists, use --force to overwrite it\n");

    // Without "--out" the package itself is rewritten.
    ASSERT_EQ(run({"remove", "--soc-fw", pkg}).rc, 0);
    // tb-fw and the blob remain: metadata 16 + 3 * 40 = 0x88, tb-fw's 5 bytes put the blob at
    // 0x8D.
    EXPECT_EQ(run({"info", pkg}).out,
              "Trusted Boot Firmware BL2: offset=0x88, size=0x5, cmdline=\"--tb-fw\"\n" + std::string(kBlobUpper) +
                  ": offset=0x8D, size=0x5, cmdline=\"--blob\"\n");
    EXPECT_EQ(run({"remove", "--tb-fw", pkg, "extra"}).rc, 0);  // further operands are ignored
}

// Options from one run do not carry into the next: flags, alignment, images and offsets all start
// empty.
TEST_F(Fip, SecondRunStartsFromTheTableAlone) {
    FdFile tb = image("tb", "AAAAA"), blob = image("blob", "zz"), soc = image("soc", "BBB");
    FdFile out1 = image("o1", ""), out2 = image("o2", "");
    RunResult first = run({"--verbose", "create", "--tb-fw", tb.num(), "--blob",
                           std::string("uuid=") + kBlob + ",file=" + blob.num(), "--offset",
                           std::string("uuid=") + kTbFw + ",offset=0x2000", "--plat-toc-flags", "1", "--align",
                           "64", out1.num()});
    ASSERT_EQ(first.rc, 0) << first.err;
    // Metadata counts tb-fw, the blob and the terminator, 16 + 3 * 40 = 136, regardless of the
    // fixed offset and alignment.
    EXPECT_NE(first.err.find("DEBUG: Metadata size: 136 bytes\n"), std::string::npos);

    // A failing run in between leaves nothing behind either.
    EXPECT_EQ(run({"create", "--soc-fw", soc.num(), "--align", "5", out2.num()}).rc, 1);

    RunResult second = run({"create", "--soc-fw", soc.num(), out2.num()});
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.err, "");  // not verbose
    // The second package holds only soc-fw at 96 with zero flags and ends at 99 with no alignment
    // padding.
    EXPECT_EQ(parse_with_python(out2.path), std::string("header AA640001 12345678 0000000000000000\n") + "entry " +
                                                kSocFw + " 96 3 0\nend 99\nlength 99\npadding zero\n");
}

}  // namespace
