// ubinize: builds a UBI image from a volume configuration; every file is a
// descriptor number (the configuration, the output and each volume image).
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/common/tool_invocation.h"
#include "tools/ubinize/ubi_common.h"
#include "tools/ubinize/ubi_config.h"
#include "tools/ubinize/ubigen.h"

namespace {

// Program name passed to every ubi_errmsg, ubi_normsg and ubi_sys_errmsg call, and printed by -V
// and -h.
const char kProg[] = "ubinize";
const char kVersion[] = "2.1.0";
// Upper bound for -p. It is checked when the option is read and again after the loop.
const int kMaxPebSize = 0x200000;
// Longest section name, in characters, that read_section accepts before building its "section:key"
// lookups.
const int kMaxSectionName = 128;
// Volume images must be strictly smaller than this. read_section refuses a descriptor whose fstat
// size reaches it.
const long long kMaxImageBytes = 1LL << 31;

const char kUsageHead[] =
    "Usage: ubinize [options] <ini-file>\n\n"
    "Generate UBI images. An UBI image may contain one or more UBI volumes which\n"
    "have to be defined in the input configuration ini-file. The flash\n"
    "characteristics are defined via the command-line options.\n\n";

const char kOptionsHelp[] =
    "-o, --output=<file name>     output file name\n"
    "-p, --peb-size=<bytes>       size of the physical eraseblock of the flash\n"
    "                             this UBI image is created for in bytes,\n"
    "                             kilobytes (KiB), or megabytes (MiB)\n"
    "                             (mandatory parameter)\n"
    "-m, --min-io-size=<bytes>    minimum input/output unit size of the flash\n"
    "                             in bytes\n"
    "-s, --sub-page-size=<bytes>  minimum input/output unit used for UBI\n"
    "                             headers, e.g. sub-page size in case of NAND\n"
    "                             flash (equivalent to the minimum input/output\n"
    "                             unit size by default)\n"
    "-O, --vid-hdr-offset=<num>   offset if the VID header from start of the\n"
    "                             physical eraseblock (default is the next\n"
    "                             minimum I/O unit or sub-page after the EC\n"
    "                             header)\n"
    "-e, --erase-counter=<num>    the erase counter value to put to EC headers\n"
    "                             (default is 0)\n"
    "-x, --ubi-ver=<num>          UBI version number to put to EC headers\n"
    "                             (default is 1)\n"
    "-Q, --image-seq=<num>        32-bit UBI image sequence number to use\n"
    "                             (by default a random number is picked)\n"
    "-v, --verbose                be verbose\n"
    "-h, --help                   print help message\n"
    "-V, --version                print program version\n\n";

// A colon after a letter marks an option that takes an argument. All of them take one except v, h
// and V, matching kLongOptions.
const char kShortOptions[] = "o:p:m:s:O:e:x:Q:vhV";
// getopt_long needs the all-null entry at the end to know where the table stops. Every long name
// maps to the same letter as its short form, so one switch handles both.
const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"peb-size", required_argument, nullptr, 'p'},
    {"min-io-size", required_argument, nullptr, 'm'},
    {"sub-page-size", required_argument, nullptr, 's'},
    {"vid-hdr-offset", required_argument, nullptr, 'O'},
    {"erase-counter", required_argument, nullptr, 'e'},
    {"ubi-ver", required_argument, nullptr, 'x'},
    {"image-seq", required_argument, nullptr, 'Q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Everything one run knows; a new run starts from these defaults.
struct UbinizeArgs {
    // The single positional argument, set only after parse_options has made sure there is exactly
    // one.
    const char* config = nullptr;
    // Text of -o, kept for messages. The descriptor obtained from it is held in out.
    const char* output = nullptr;
    // Every write and the final truncation go to this descriptor. It lives as long as args.
    UniqueFd out;
    // A value of -1 means the option was not given. parse_options rejects a run that leaves
    // peb_size or min_io_size at -1, and copies min_io_size into subpage_size when that is still
    // -1.
    int peb_size = -1;
    int min_io_size = -1;
    int subpage_size = -1;
    // Zero means no -O was given. The cross checks skip it and the value goes to
    // ubigen_derive_geometry as it is.
    int vid_hdr_offset = 0;
    int erase_counter = 0;
    int ubi_version = 1;
    // run overwrites this with a rand() value before parsing, so -Q replaces the random number
    // rather than the other way round.
    uint32_t image_seq = 0;
    bool verbose = false;
    // The loaded configuration. read_section reads it through get(), so it has to outlive the
    // section loop.
    UbiConfig dict;
};

// Result of option parsing: go on, or end the run with `status`.
struct OptionsOutcome {
    // False for help, version and every error. status is 0 for the first two and -1 otherwise.
    bool proceed;
    int status;
};

// A run that fails after it began writing takes its blocks back: the volumes
// of the sections before the failing one, without the layout volume that
// comes last, are no image, and a caller must not find them as one.
class TakeBack {
public:
    // The size is recorded before anything is written. For a pipe or other non-regular descriptor,
    // regular_ stays false and the destructor does nothing.
    explicit TakeBack(int fd) : fd_(fd) {
        struct stat st;
        regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        size_ = regular_ ? st.st_size : 0;
    }
    // Runs on every return from run and during exception unwinding, unless keep() was called. It
    // cuts the file back to the length recorded in the constructor.
    ~TakeBack() {
        if (kept_ || !regular_) return;
        int cut = ftruncate(fd_, size_);
        (void)cut;  // the run has failed already, cut back or not
    }
    // Called only after the layout volume has been written, which makes the output permanent.
    void keep() { kept_ = true; }
    TakeBack(const TakeBack&) = delete;
    TakeBack& operator=(const TakeBack&) = delete;

private:
    int fd_;
    bool regular_ = false;
    off_t size_ = 0;
    bool kept_ = false;
};

// Uses the fact that a power of two has one set bit. For 8, 8 & 7 = 0, so it passes. For 6, 6 & 5
// = 4, so it fails. Zero and negative values fail the v > 0 test.
bool is_power_of_2(int v) { return v > 0 && (v & (v - 1)) == 0; }

// A number option that must not be negative; false after its message.
bool non_negative(const char* text, const char* what, int& out) {
    // The number is parsed as unsigned 32-bit and then cast to int. Values of 2147483648 or more
    // come out negative and are refused with the message.
    uint32_t v;
    ubi_parse_number(kProg, text, v);
    out = static_cast<int>(v);
    if (out >= 0) return true;
    ubi_errmsg(kProg, "bad %s: \"%s\"\n", what, text);
    return false;
}

// Each option is checked as getopt_long returns it, and the first failure ends the run. After the
// loop, the rules that involve several options are checked together: required options present,
// size relationships, and VID offset bounds.
OptionsOutcome parse_options(UbinizeArgs& args, int argc, char** argv) {
    for (;;) {
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'o':
            args.output = optarg;
            errno = 0;
            // errno is cleared first and set to EBADF if the failed call left it at zero. That way
            // the following ubi_sys_errmsg never reports a stale or zero error code.
            args.out = tool_dup_fd(optarg);
            if (!args.out.valid()) {
                if (errno == 0) errno = EBADF;
                ubi_sys_errmsg(kProg, "cannot open file \"%s\"\n", optarg);
                return {false, -1};
            }
            break;
        case 'p':
            args.peb_size = static_cast<int>(ubi_parse_size(optarg));
            if (args.peb_size <= 0) {
                ubi_errmsg(kProg, "bad physical eraseblock size: \"%s\"\n", optarg);
                return {false, -1};
            }
            if (args.peb_size > kMaxPebSize) {
                ubi_errmsg(kProg, "too high physical eraseblock size %d\n", args.peb_size);
                return {false, -1};
            }
            break;
        case 'm':
            args.min_io_size = static_cast<int>(ubi_parse_size(optarg));
            if (args.min_io_size <= 0) {
                ubi_errmsg(kProg, "bad min. I/O unit size: \"%s\"\n", optarg);
                return {false, -1};
            }
            if (!is_power_of_2(args.min_io_size)) {
                ubi_errmsg(kProg, "min. I/O unit size should be power of 2\n");
                return {false, -1};
            }
            break;
        case 's':
            args.subpage_size = static_cast<int>(ubi_parse_size(optarg));
            if (args.subpage_size <= 0) {
                ubi_errmsg(kProg, "bad sub-page size: \"%s\"\n", optarg);
                return {false, -1};
            }
            if (!is_power_of_2(args.subpage_size)) {
                ubi_errmsg(kProg, "sub-page size should be power of 2\n");
                return {false, -1};
            }
            break;
        case 'O':
            if (!non_negative(optarg, "VID header offset", args.vid_hdr_offset)) return {false, -1};
            break;
        case 'e':
            if (!non_negative(optarg, "erase counter value", args.erase_counter)) return {false, -1};
            break;
        case 'x':
            if (!non_negative(optarg, "UBI version", args.ubi_version)) return {false, -1};
            break;
        // Any value ubi_parse_number accepts is taken, including 0. On success the number replaces
        // the random default.
        case 'Q': {
            uint32_t seq;
            if (!ubi_parse_number(kProg, optarg, seq)) {
                ubi_errmsg(kProg, "bad UBI image sequence number: \"%s\"\n", optarg);
                return {false, -1};
            }
            args.image_seq = seq;
            break;
        }
        case 'v':
            args.verbose = true;
            break;
        case 'h':
            fputs(kUsageHead, stdout);
            fputs(kOptionsHelp, stdout);
            printf("For more information see `man 8 %s`\n\n", kProg);
            return {false, 0};
        case 'V':
            printf("%s (mtd-utils) %s\n", kProg, kVersion);
            return {false, 0};
        // Covers unknown options and missing arguments, which getopt_long reports as '?'.
        default:
            fputs(kUsageHead, stderr);
            fputs("Use -h for help\n\n", stderr);
            return {false, -1};
        }
    }

    // Exactly one non-option argument must remain. With none, or with two or more, the run fails.
    if (optind == argc) {
        ubi_errmsg(kProg, "input configuration file was not specified (use -h for help)\n");
        return {false, -1};
    }
    if (optind != argc - 1) {
        ubi_errmsg(kProg, "more then one configuration file was specified (use -h for help)\n");
        return {false, -1};
    }
    args.config = argv[optind];

    if (args.peb_size < 0) {
        ubi_errmsg(kProg, "physical eraseblock size was not specified (use -h for help)\n");
        return {false, -1};
    }
    if (args.peb_size > kMaxPebSize) {
        ubi_errmsg(kProg, "too high physical eraseblock size %d\n", args.peb_size);
        return {false, -1};
    }
    if (args.min_io_size < 0) {
        ubi_errmsg(kProg, "min. I/O unit size was not specified (use -h for help)\n");
        return {false, -1};
    }
    // When -s is absent it takes the min I/O size, so both modulo checks below pass trivially.
    if (args.subpage_size < 0) args.subpage_size = args.min_io_size;
    if (args.subpage_size > args.min_io_size) {
        ubi_errmsg(kProg, "sub-page cannot be larger then min. I/O unit\n");
        return {false, -1};
    }
    // With a 131072-byte PEB and 2048-byte I/O units, the PEB holds 64 units and passes. Since
    // both sizes are powers of two, this fails only when min I/O is larger than the PEB.
    if (args.peb_size % args.min_io_size) {
        ubi_errmsg(kProg, "physical eraseblock should be multiple of min. I/O units\n");
        return {false, -1};
    }
    if (args.min_io_size % args.subpage_size) {
        ubi_errmsg(kProg, "min. I/O unit size should be multiple of sub-page size\n");
        return {false, -1};
    }
    if (!args.output) {
        ubi_errmsg(kProg, "output file was not specified (use -h for help)\n");
        return {false, -1};
    }
    if (args.vid_hdr_offset != 0) {
        // The EC header takes the block's first 64 bytes.
        if (args.vid_hdr_offset < kUbiHeaderSize) {
            ubi_errmsg(kProg, "VID header offset %d overlaps the EC header, it has to be at least %d\n",
                       args.vid_hdr_offset, kUbiHeaderSize);
            return {false, -1};
        }
        // The VID header has to end strictly before the block does. With a 131072-byte PEB, offset
        // 130048 passes because 130048 + 64 = 130112.
        if (args.vid_hdr_offset + kUbiHeaderSize >= args.peb_size) {
            ubi_errmsg(kProg, "bad VID header position\n");
            return {false, -1};
        }
        // Offset 512 passes and 516 fails, because 516 % 8 = 4.
        if (args.vid_hdr_offset % 8) {
            ubi_errmsg(kProg, "VID header offset has to be multiple of min. I/O unit size\n");
            return {false, -1};
        }
    }
    return {true, 0};
}

// The size of the caller's descriptor named by `text`; -1 (errno set) when
// it cannot be had.
long long image_size(const char* text) {
    // tool_fd_number converts the configuration text to a descriptor number. fstat then supplies
    // the length, so no path is ever opened.
    struct stat st;
    if (fstat(tool_fd_number(text), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// References borrowed from run for one read_section call per section. Each accepted section pushes
// onto volumes and writes a record into table, so later sections see the earlier ones.
struct SectionState {
    const UbinizeArgs& args;
    const UbiGeometry& geo;
    std::vector<UbiVolumeSpec>& volumes;
    std::vector<uint8_t>& table;
};

// Prints only with -v. The format must contain exactly one %s.
void verbose(const UbinizeArgs& args, const char* format, const char* text) {
    if (args.verbose) ubi_normsg(kProg, format, text);
}

// One section of the configuration: 0 when it was added (or skipped), -1
// after a message.
int read_section(SectionState& st, const char* sname) {
    const UbinizeArgs& args = st.args;
    dictionary* dict = args.dict.get();
    // iniparser stores keys as "section:key". For section "rootfs", key("vol_id") is
    // "rootfs:vol_id".
    auto key = [&](const char* name) { return std::string(sname) + ":" + name; };
    auto get = [&](const char* name) { return iniparser_getstring(dict, key(name).c_str(), nullptr); };

    if (strlen(sname) > static_cast<size_t>(kMaxSectionName)) {
        ubi_errmsg(kProg, "too long section name \"%s\"\n", sname);
        return -1;
    }

    const char* mode = get("mode");
    if (!mode) {
        ubi_errmsg(kProg, "\"mode\" key not found in section \"%s\"\n", sname);
        ubi_errmsg(kProg,
                   "the \"mode\" key is mandatory and has to be \"mode=ubi\" if the section describes an UBI volume\n");
        return -1;
    }
    // A section whose mode is anything other than "ubi" is skipped with success. It still counted
    // toward the section limit checked in run.
    if (strcmp(mode, "ubi") != 0) {
        verbose(args, "skip non-ubi section \"%s\"\n", sname);
        return 0;
    }
    if (args.verbose) ubi_normsg(kProg, "mode=ubi, keep parsing\n");

    UbiVolumeSpec vol;
    const char* type = get("vol_type");
    if (!type) {
        // Printed even without -v, because the type is being assumed rather than read.
        ubi_normsg(kProg, "volume type was not specified in section \"%s\", assume \"dynamic\"\n\n", sname);
        vol.type = kUbiDynamicVolume;
    } else if (!strcmp(type, "static")) {
        vol.type = kUbiStaticVolume;
    } else if (!strcmp(type, "dynamic")) {
        vol.type = kUbiDynamicVolume;
    } else {
        ubi_errmsg(kProg, "invalid volume type \"%s\" in section  \"%s\"\n", type, sname);
        return -1;
    }
    verbose(args, "volume type: %s\n", vol.type == kUbiDynamicVolume ? "dynamic" : "static");

    const char* image = get("image");
    long long image_bytes = 0;
    if (image) {
        image_bytes = image_size(image);
        if (image_bytes < 0) {
            ubi_sys_errmsg(kProg, "cannot stat \"%s\" referred from section \"%s\"\n", image, sname);
            return -1;
        }
        if (image_bytes == 0) {
            ubi_errmsg(kProg, "empty file \"%s\" referred from section \"%s\"\n", image, sname);
            return -1;
        }
        // Every byte of the image is written out block by block: a descriptor
        // of any size must not make the tool write without end.
        if (image_bytes >= kMaxImageBytes) {
            ubi_errmsg(kProg,
                       "image file \"%s\" referred from section \"%s\" is %lld bytes, a volume image must be below "
                       "2 GiB\n",
                       image, sname, image_bytes);
            return -1;
        }
    } else if (vol.type == kUbiStaticVolume) {
        ubi_errmsg(kProg, "image is not specified for static volume in section \"%s\"\n", sname);
        return -1;
    }

    // -1 serves as the "absent" default, so an explicit vol_id=-1 is reported as a missing key,
    // not as a negative ID.
    vol.id = iniparser_getint(dict, key("vol_id").c_str(), -1);
    if (vol.id == -1) {
        ubi_errmsg(kProg, "\"vol_id\" key not found in section  \"%s\"\n", sname);
        return -1;
    }
    if (vol.id < 0) {
        ubi_errmsg(kProg, "negative volume ID %d in section \"%s\"\n", vol.id, sname);
        return -1;
    }
    // max_volumes comes from the geometry, so the ID limit depends on the LEB size.
    if (vol.id >= st.geo.max_volumes) {
        ubi_errmsg(kProg, "too high volume ID %d in section \"%s\", max. is %d\n", vol.id, sname,
                   st.geo.max_volumes);
        return -1;
    }
    if (args.verbose) ubi_normsg(kProg, "volume ID: %d\n", vol.id);

    const char* size_text = get("vol_size");
    if (size_text) {
        vol.bytes = ubi_parse_size(size_text);
        if (vol.bytes <= 0) {
            ubi_errmsg(kProg, "bad \"vol_size\" key value \"%s\" (section \"%s\")\n", size_text, sname);
            return -1;
        }
        // A 300000-byte image does not fit vol_size=262144 and is refused. Without an image,
        // vol_size alone decides.
        if (image && image_bytes > vol.bytes) {
            ubi_errmsg(kProg,
                       "error in section \"%s\": size of the image file \"%s\" is %lld, which is larger than "
                       "volume size %lld\n",
                       sname, image, image_bytes, vol.bytes);
            return -1;
        }
        if (args.verbose) ubi_normsg(kProg, "volume size: %lld bytes\n", vol.bytes);
    } else {
        if (!image) {
            ubi_errmsg(kProg,
                       "neither image file (\"image=\") nor volume size (\"vol_size=\") specified in section "
                       "\"%s\"\n",
                       sname);
            return -1;
        }
        // With no vol_size, the volume is exactly as large as its image.
        vol.bytes = image_size(image);
        if (vol.bytes < 0) {
            ubi_sys_errmsg(kProg, "cannot stat \"%s\"\n", image);
            return -1;
        }
        if (vol.bytes == 0) {
            ubi_errmsg(kProg, "file \"%s\" referred from section \"%s\" is empty\n", image, sname);
            return -1;
        }
        ubi_normsg(kProg, "volume size was not specified in section \"%s\", assume minimum to fit image \"%s\"",
                   sname, image);
        ubi_print_size(vol.bytes, true);
        printf("\n");
    }

    const char* name = get("vol_name");
    if (!name) {
        ubi_errmsg(kProg, "\"vol_name\" key not found in section \"%s\"\n", sname);
        return -1;
    }
    // A volume without a name cannot be attached by name; the release refuses one too.
    if (!*name) {
        ubi_errmsg(kProg, "empty volume name in section \"%s\"\n", sname);
        return -1;
    }
    if (strlen(name) > static_cast<size_t>(kUbiVolumeNameMax)) {
        ubi_errmsg(kProg, "too long volume name in section \"%s\", max. is %d characters\n", sname,
                   kUbiVolumeNameMax);
        return -1;
    }
    vol.name = name;
    verbose(args, "volume name: %s\n", name);

    // Defaults to 1 when the key is absent, which makes data_pad 0 and uses the whole LEB.
    vol.alignment = iniparser_getint(dict, key("vol_alignment").c_str(), 1);
    if (vol.alignment < 0) {
        ubi_errmsg(kProg, "negative volume alignement %d in section \"%s\"\n", vol.alignment, sname);
        return -1;
    }
    // The data pad is the LEB size modulo the alignment.
    if (vol.alignment == 0) {
        ubi_errmsg(kProg, "zero volume alignment in section \"%s\", has to be at least 1\n", sname);
        return -1;
    }
    if (args.verbose) ubi_normsg(kProg, "volume alignment: %d\n", vol.alignment);

    const char* flags = get("vol_flags");
    if (flags) {
        // The value has to match one flag name exactly, so a section can set at most one flag.
        if (!strcmp(flags, "autoresize")) {
            vol.flags |= kUbiFlagAutoresize;
            if (args.verbose) ubi_normsg(kProg, "autoresize flags found\n");
        } else if (!strcmp(flags, "skip-check")) {
            vol.flags |= kUbiFlagSkipCheck;
            if (args.verbose) ubi_normsg(kProg, "skip-check flag found\n");
        } else {
            ubi_errmsg(kProg, "unknown flags \"%s\" in section \"%s\"\n", flags, sname);
            return -1;
        }
    }

    // For example, a 129024-byte LEB with alignment 4096 gives a data_pad of 2048 and 126976
    // usable bytes per block.
    vol.data_pad = st.geo.leb_size % vol.alignment;
    vol.usable_leb_size = st.geo.leb_size - vol.data_pad;
    // The volume table counts a volume's blocks in 32 bits (and the block
    // counts below would overflow first).
    if (vol.usable_leb_size > 0) {
        // This is rounding-up division. 300000 bytes over 126976 usable gives 2 remainder 46048,
        // so 3 blocks.
        const long long blocks = vol.bytes / vol.usable_leb_size + (vol.bytes % vol.usable_leb_size != 0);
        if (blocks > INT_MAX) {
            ubi_errmsg(kProg,
                       "volume size %lld bytes in section \"%s\" needs %lld eraseblocks of %d bytes, a volume may "
                       "have %d\n",
                       vol.bytes, sname, blocks, vol.usable_leb_size, INT_MAX);
            return -1;
        }
    }
    // A dynamic volume reserves blocks for its full declared size. A static one counts only the
    // image's bytes, which is 0 when there is no image.
    long long counted = vol.type == kUbiDynamicVolume ? vol.bytes : image_bytes;
    // An alignment of the LEB size or more leaves no usable space; the
    // record layer refuses it below.
    if (vol.usable_leb_size > 0) vol.used_blocks = static_cast<int>((counted + vol.usable_leb_size - 1) / vol.usable_leb_size);
    vol.compat = 0;
    if (args.verbose) ubi_normsg(kProg, "adding volume %d\n", vol.id);

    // Only volumes already accepted are compared. Skipped non-ubi sections never enter the list.
    for (const UbiVolumeSpec& earlier : st.volumes) {
        if (earlier.id == vol.id) {
            ubi_errmsg(kProg, "volume IDs must be unique, but ID %d in section \"%s\" is not\n", vol.id, sname);
            return -1;
        }
        if (earlier.name == vol.name) {
            ubi_errmsg(kProg, "volume name must be unique, but name \"%s\" in section \"%s\" is not\n", name, sname);
            return -1;
        }
    }
    if ((vol.flags & kUbiFlagSkipCheck) && vol.type != kUbiStaticVolume) {
        ubi_errmsg(kProg, "skip-check is only valid for static volumes\n");
        return -1;
    }
    if (vol.flags & kUbiFlagAutoresize)
        for (const UbiVolumeSpec& earlier : st.volumes)
            if (earlier.flags & kUbiFlagAutoresize) {
                ubi_errmsg(kProg, "only one volume is allowed to have auto-resize flag\n");
                return -1;
            }

    // The record goes into the shared table before the image is written. If this fails, nothing is
    // pushed and no blocks are written.
    if (ubigen_store_volume_record(st.geo, vol, st.table) != 0) {
        ubi_errmsg(kProg, "cannot add volume for section \"%s\"\n", sname);
        return -1;
    }
    // Pushed before the image is written, so a write failure below still leaves this volume in the
    // list. The run fails anyway.
    st.volumes.push_back(vol);

    // A volume without an image gets a table record only. No blocks are written for it.
    if (image) {
        errno = 0;
        UniqueFd in = tool_dup_input(image);
        if (!in.valid()) {
            if (errno == 0) errno = EBADF;
            ubi_sys_errmsg(kProg, "cannot open \"%s\"\n", image);
            return -1;
        }
        if (args.verbose) {
            ubi_normsg(kProg, "writing volume %d\n", vol.id);
            ubi_normsg(kProg, "image file: %s\n", image);
        }
        // Blocks are appended at the output's current position, which starts two PEBs in and
        // advances with each volume.
        if (ubigen_emit_volume_blocks(st.geo, vol, args.erase_counter, image_bytes, in.get(), args.out.get()) != 0) {
            ubi_errmsg(kProg, "cannot write volume for section \"%s\"\n", sname);
            return -1;
        }
        if (args.verbose) printf("\n");
    }
    return 0;
}

int run(int argc, char** argv) {
    // getopt_long keeps its position in globals such as optind, which persist between calls in one
    // process. This has to come before parse_options.
    tool_reset_getopt(0);
    UbinizeArgs args;
    ubi_seed_random();
    // The random default is assigned before parsing, so a -Q value given on the command line
    // replaces it.
    args.image_seq = static_cast<uint32_t>(rand());

    OptionsOutcome options = parse_options(args, argc, argv);
    if (!options.proceed) return options.status;
    // Created only after options succeed, so out is an open descriptor. Because it is declared
    // after args, its destructor runs while args.out is still open.
    TakeBack take_back(args.out.get());

    // All sizes have been validated by this point. The derived leb_size, data_offset and
    // max_volumes drive every check in read_section.
    UbiGeometry geo = ubigen_derive_geometry(args.peb_size, args.min_io_size, args.subpage_size,
                                             args.vid_hdr_offset, args.ubi_version, args.image_seq);
    if (args.verbose) {
        ubi_normsg(kProg, "LEB size:                  %d\n", geo.leb_size);
        ubi_normsg(kProg, "PEB size:                  %d\n", geo.peb_size);
        ubi_normsg(kProg, "min. I/O size:             %d\n", geo.min_io_size);
        ubi_normsg(kProg, "sub-page size:             %d\n", geo.subpage_size);
        ubi_normsg(kProg, "VID offset:                %d\n", geo.vid_hdr_offset);
        ubi_normsg(kProg, "data offset:               %d\n", geo.data_offset);
        ubi_normsg(kProg, "UBI image sequence number: %u\n", geo.image_seq);
    }
    // The headers can push the data offset to the block's end (a large
    // VID header offset, or a PEB of one or two I/O units): no room for the
    // volume table then.
    if (geo.max_volumes < 1) {
        ubi_errmsg(kProg, "LEB size %d leaves no room for the volume table (PEB size %d, data offset %d)\n",
                   geo.leb_size, geo.peb_size, geo.data_offset);
        return -1;
    }

    // The table starts empty. Each read_section fills its record, and it is written out only after
    // the last section.
    std::vector<uint8_t> table = ubigen_blank_volume_table(geo);

    // Loaded after the geometry checks, so a bad geometry is reported without reading the
    // configuration.
    args.dict = ubi_load_config(args.config);
    if (!args.dict) {
        ubi_errmsg(kProg, "cannot load the input ini file \"%s\"\n", args.config);
        return -1;
    }
    verbose(args, "loaded the ini-file \"%s\"\n", args.config);

    int sections = iniparser_getnsec(args.dict.get());
    if (sections == -1) {
        ubi_errmsg(kProg, "ini-file parsing error (iniparser_getnsec)\n");
        return -1;
    }
    if (args.verbose) ubi_normsg(kProg, "count of sections: %d\n", sections);
    if (sections == 0) {
        ubi_errmsg(kProg, "no sections found the ini-file \"%s\"\n", args.config);
        return -1;
    }
    // The count includes non-ubi sections, even though they add no volume.
    if (sections > geo.max_volumes) {
        ubi_errmsg(kProg, "too many sections (%d) in the ini-file \"%s\"\n", sections, args.config);
        ubi_normsg(kProg, "each section corresponds to an UBI volume, maximum count of volumes is %d\n",
                   geo.max_volumes);
        return -1;
    }

    std::vector<UbiVolumeSpec> volumes;
    volumes.reserve(static_cast<size_t>(sections));
    // With a 131072-byte PEB, the first volume block is written at offset 262144.
    off_t volumes_start = static_cast<off_t>(geo.peb_size) * 2;
    if (lseek(args.out.get(), volumes_start, SEEK_SET) != volumes_start) {
        ubi_sys_errmsg(kProg, "cannot seek file \"%s\"\n", args.output);
        return -1;
    }

    SectionState state{args, geo, volumes, table};
    // The loop stops at the first failing section. TakeBack then cuts away the volumes already
    // written.
    for (int i = 0; i < sections; ++i) {
        const char* sname = iniparser_getsecname(args.dict.get(), i);
        if (!sname) {
            ubi_errmsg(kProg, "ini-file parsing error (iniparser_getsecname)\n");
            return -1;
        }
        if (args.verbose) {
            printf("\n");
            ubi_normsg(kProg, "parsing section \"%s\"\n", sname);
        }
        if (read_section(state, sname) != 0) return -1;
    }

    if (args.verbose) ubi_normsg(kProg, "writing layout volume\n");
    // This has to follow the loop because only then does the table hold every volume's record.
    if (ubigen_emit_layout_blocks(geo, 0, 1, args.erase_counter, args.erase_counter, table, args.out.get()) != 0) {
        ubi_errmsg(kProg, "cannot write layout volume\n");
        return -1;
    }
    if (args.verbose) ubi_normsg(kProg, "done\n");
    // Reached only after every section and the layout have been written. Any earlier return leaves
    // the output truncated.
    take_back.keep();
    return 0;
}

}  // namespace

// If something throws, TakeBack's destructor has already run during unwinding, so the output is
// cut back before the message appears.
int ubinize_main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception&) {
        // Only allocations can throw here.
        ubi_errmsg(kProg, "cannot allocate memory\n");
        return -1;
    }
}
