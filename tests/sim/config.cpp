/*
 * Turns the simulator's command line into a Config. parse_config walks the long options with
 * getopt_long and overwrites the Config's default values one option at a time. It hands numeric
 * arguments to parse_size and each --fault spec to parse_fault. parse_size accepts decimal or 0x
 * hex with an optional binary K, M or G suffix, and parse_fault splits an optional device index, a
 * kind and its argument into a Fault. A rejected value is reported on stderr with its option name
 * and makes parse_config return false, while --help prints the usage and ends the process.
 */
#include "config.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim {

// out is written only on success, so any false return leaves it untouched. Example: "0x10k" is hex
// 10 = 16 with suffix "k", giving 16 * 1024 = 16384; "8MiB" is 8 << 20 = 8388608.
bool parse_size(const std::string& text, uint64_t& out) {
    // An empty string is not a size.
    if (text.empty()) return false;
    const char* s = text.c_str();
    int base = 10;
    // A 0x or 0X prefix switches to base 16 and is stepped over, so strtoull never sees it.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // Rejects what strtoull would otherwise take quietly: a sign (strtoull turns "-1" into a huge
    // value) or a leading blank. It also rejects a bare "0x" with nothing after it.
    if (!*s || *s == '-' || *s == '+' || *s == ' ') return false;
    char* end = nullptr;
    // errno is cleared first because strtoull reports overflow only by setting ERANGE.
    errno = 0;
    unsigned long long v = strtoull(s, &end, base);
    // end == s means no digits were read, as for "k" alone.
    if (errno || end == s) return false;
    uint64_t mul = 1;
    // Whatever follows the digits must be exactly one of the suffixes, compared
    // case-insensitively, so "8 MiB" and "8MB" both fail.
    std::string suffix(end);
    if (suffix.empty()) mul = 1;
    else if (!strcasecmp(suffix.c_str(), "k") || !strcasecmp(suffix.c_str(), "kib")) mul = 1ull << 10;
    else if (!strcasecmp(suffix.c_str(), "m") || !strcasecmp(suffix.c_str(), "mib")) mul = 1ull << 20;
    else if (!strcasecmp(suffix.c_str(), "g") || !strcasecmp(suffix.c_str(), "gib")) mul = 1ull << 30;
    else return false;
    // Overflow guard: v * mul must fit in 64 bits. With mul = 1 this check never rejects anything.
    if (v > UINT64_MAX / mul) return false;
    out = v * mul;
    return true;
}

// Grammar is [I/]KIND[:ARG]. f is reset to defaults first, so a false return can leave it partly
// filled.
bool parse_fault(const std::string& text, Fault& f) {
    std::string t = text;
    f = Fault{};
    // Optional "I/" in front names one device.
    size_t slash = t.find('/');
    // A slash counts as the device prefix only when it comes before the first colon. So the slash
    // in "fail:flash/x" stays part of the command.
    size_t colon0 = t.find(':');
    if (slash != std::string::npos && (colon0 == std::string::npos || slash < colon0)) {
        uint64_t d = 0;
        // The index goes through parse_size, so "0x2/drop:3" works too. Indices above 100000 are
        // rejected before the int cast.
        if (!parse_size(t.substr(0, slash), d) || d > 100000) return false;
        f.device = int(d);
        t = t.substr(slash + 1);
    }
    size_t colon = t.find(':');
    // With no colon, substr(0, npos) takes the whole text as the kind and the argument stays
    // empty.
    std::string kind = t.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : t.substr(colon + 1);
    // The lambda writes the parsed number straight into f.n.
    auto number = [&](const std::string& s) { return parse_size(s, f.n); };
    // Drop and corrupt need a positive count, which also keeps the every-Nth test in the device's
    // UDP send path from taking a modulo by zero. Example: "corrupt-every:3" gives kind Corrupt,
    // every = true and n = 3.
    if (kind == "drop" || kind == "corrupt" || kind == "drop-every" || kind == "corrupt-every") {
        f.kind = kind.compare(0, 4, "drop") == 0 ? FaultKind::Drop : FaultKind::Corrupt;
        f.every = kind.find("every") != std::string::npos;
        return number(arg) && f.n > 0;
    }
    // A vanish byte count of 0 is accepted here.
    if (kind == "vanish") {
        f.kind = FaultKind::Vanish;
        return number(arg);
    }
    // The argument is MS, optionally followed by :CMD. "silent:250:flash" gives n = 250 and
    // command "flash", while "silent:250" leaves the command empty, which the device treats as a
    // silence starting at the first hello.
    if (kind == "silent") {
        f.kind = FaultKind::Silent;
        size_t c = arg.find(':');
        if (c != std::string::npos) f.command = arg.substr(c + 1);
        return number(arg.substr(0, c)) && f.n > 0;
    }
    // The remaining kinds take their whole argument as a command prefix, and that prefix may
    // itself contain colons.
    f.command = arg;
    if (kind == "fail") f.kind = FaultKind::Fail;
    else if (kind == "bad-seq") f.kind = FaultKind::BadSeq;
    else if (kind == "error-packet") f.kind = FaultKind::ErrorPacket;
    else if (kind == "data-in-ack") f.kind = FaultKind::DataInAck;
    else if (kind == "other-mac") f.kind = FaultKind::OtherMac;
    else return false;
    // An empty command, as in "fail:" or a bare "fail", is rejected.
    return !arg.empty();
}

// The parenthesised defaults in this text repeat Config's member initialisers, so both have to
// change together.
void print_usage(FILE* to) {
    fprintf(to,
            "usage: kelvo-devsim --ports-dir DIR [options]\n"
            "  --count N                 devices (1)\n"
            "  --vid N, --pid N          USB identity (0x2ECC, 0x3017)\n"
            "  --description TEXT        bus description (\"Ovix Usb Boot Port\")\n"
            "  --location PREFIX         device i gets location PREFIX.i\n"
            "  --flash NAME:SIZE[,...]   flashes, erased to 0xFF (external:8MiB,internal:8MiB)\n"
            "  --version-bootrom V       (1.0)\n"
            "  --platform P              (SILICON)\n"
            "  --max-download-size N     (16MiB)\n"
            "  --packet-size N           UDP packet size, 512..1452 (1028)\n"
            "  --var NAME=VALUE          extra or overriding getvar variable\n"
            "  --transport usb|uart      version answer 0.5 with windows, or 0.4 (usb)\n"
            "  --line-rate BYTES/S       throttle both directions (0 = off)\n"
            "  --record DIR              write request logs and images on exit\n"
            "  --sparse-record           record flashes as sparse files plus their written extents\n"
            "  --fault SPEC              [I/]drop:N drop-every:N corrupt:N corrupt-every:N\n"
            "                            fail:CMD silent:MS[:CMD] bad-seq:CMD error-packet:CMD\n"
            "                            data-in-ack:CMD vanish:BYTES other-mac:CMD\n"
            "  --prod-answer TEXT        answer to the production command (\"PROD OK\")\n"
            "  --say MS:TEXT             a device line TEXT, MS milliseconds after the first hello\n"
            "  --prog                    send PROG replies while flashing\n"
            "  --exit-when-done          exit once every device got complete or reboot\n"
            "  --quiet                   no progress lines on stderr\n");
}

// Options are applied on top of whatever c already holds. An option given twice keeps its last
// value, except --var and --fault, which accumulate, and --flash, which replaces the built-in list
// once and then appends.
bool parse_config(int argc, char** argv, Config& c) {
    // Codes start at 256 so none can collide with a short-option character. The empty short-option
    // string passed below means only long options exist.
    enum {
        O_PORTS = 256, O_COUNT, O_VID, O_PID, O_DESC, O_LOC, O_FLASH, O_VBR, O_PLAT, O_MDS, O_PKT,
        O_VAR, O_TRANSPORT, O_RATE, O_RECORD, O_FAULT, O_PROD, O_EXIT, O_PROG, O_QUIET, O_SPARSE, O_SAY, O_HELP
    };
    static const option opts[] = {
        {"ports-dir", required_argument, nullptr, O_PORTS},
        {"count", required_argument, nullptr, O_COUNT},
        {"vid", required_argument, nullptr, O_VID},
        {"pid", required_argument, nullptr, O_PID},
        {"description", required_argument, nullptr, O_DESC},
        {"location", required_argument, nullptr, O_LOC},
        {"flash", required_argument, nullptr, O_FLASH},
        {"version-bootrom", required_argument, nullptr, O_VBR},
        {"platform", required_argument, nullptr, O_PLAT},
        {"max-download-size", required_argument, nullptr, O_MDS},
        {"packet-size", required_argument, nullptr, O_PKT},
        {"var", required_argument, nullptr, O_VAR},
        {"transport", required_argument, nullptr, O_TRANSPORT},
        {"line-rate", required_argument, nullptr, O_RATE},
        {"record", required_argument, nullptr, O_RECORD},
        {"fault", required_argument, nullptr, O_FAULT},
        {"prod-answer", required_argument, nullptr, O_PROD},
        {"exit-when-done", no_argument, nullptr, O_EXIT},
        {"prog", no_argument, nullptr, O_PROG},
        {"quiet", no_argument, nullptr, O_QUIET},
        {"sparse-record", no_argument, nullptr, O_SPARSE},
        {"say", required_argument, nullptr, O_SAY},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    // Setting optind to 0 makes glibc's getopt_long reinitialise fully, so parsing can run more
    // than once in one process.
    optind = 0;
    // Tracks whether the built-in flash list has already been discarded, so the first --flash
    // replaces the defaults and later ones add to the list.
    bool flashes_given = false;
    for (;;) {
        int o = getopt_long(argc, argv, "", opts, nullptr);
        if (o == -1) break;
        // Options without an argument leave optarg null, and a is then empty.
        std::string a = optarg ? optarg : "";
        uint64_t v = 0;
        // bad prints the rejected value and yields false, which lets each case simply return
        // bad(...).
        auto bad = [&](const char* what) {
            fprintf(stderr, "kelvo-devsim: invalid %s '%s'\n", what, a.c_str());
            return false;
        };
        switch (o) {
        case O_PORTS: c.ports_dir = a; break;
        case O_COUNT:
            // Accepts 1 to 4096 devices. Suffixes parse here too, so "1k" means 1024.
            if (!parse_size(a, v) || v < 1 || v > 4096) return bad("--count");
            c.count = int(v);
            break;
        case O_VID:
        case O_PID:
            // VID and PID share a single check: each must fit in 16 bits.
            if (!parse_size(a, v) || v > 0xFFFF) return bad(o == O_VID ? "--vid" : "--pid");
            (o == O_VID ? c.vid : c.pid) = uint16_t(v);
            break;
        case O_DESC: c.description = a; break;
        case O_LOC: c.location = a; break;
        case O_FLASH: {
            if (!flashes_given) c.flashes.clear();
            flashes_given = true;
            size_t pos = 0;
            // Items are split on commas, and each item is NAME:SIZE split at its last colon. A
            // name may contain colons but must not be empty, and each size is capped at 4 GiB.
            // Example: "ext:1M,int:0x100" yields ext with 1048576 bytes and int with 256.
            while (pos <= a.size()) {
                size_t comma = a.find(',', pos);
                std::string item = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                size_t colon = item.rfind(':');
                if (colon == std::string::npos || colon == 0 || !parse_size(item.substr(colon + 1), v) ||
                    v > (4ull << 30))
                    return bad("--flash");
                c.flashes.push_back({item.substr(0, colon), v});
                // The last item has no comma after it and ends the loop. A trailing comma leaves
                // an empty item, which then fails the colon check.
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
            break;
        }
        case O_VBR: c.version_bootrom = a; break;
        case O_PLAT: c.platform = a; break;
        case O_MDS:
            // The download size must fit in 32 bits.
            if (!parse_size(a, v) || v > 0xFFFFFFFFu) return bad("--max-download-size");
            c.max_download_size = v;
            break;
        case O_PKT:
            // Above 1452 the host's stack would fragment the datagrams.
            if (!parse_size(a, v) || v < 512 || v > 1452) return bad("--packet-size");
            c.packet_size = uint16_t(v);
            break;
        case O_VAR: {
            size_t eq = a.find('=');
            // A name is required but the value may be empty. Repeated names are kept, in order.
            if (eq == std::string::npos || eq == 0) return bad("--var");
            c.vars.emplace_back(a.substr(0, eq), a.substr(eq + 1));
            break;
        }
        case O_TRANSPORT:
            if (a == "usb") c.usb = true;
            else if (a == "uart") c.usb = false;
            else return bad("--transport");
            break;
        case O_RATE:
            // Any size is accepted, and 0 leaves the line unthrottled as the usage text says.
            if (!parse_size(a, v)) return bad("--line-rate");
            c.line_rate = v;
            break;
        case O_RECORD: c.record_dir = a; break;
        case O_FAULT: {
            Fault f;
            if (!parse_fault(a, f)) return bad("--fault");
            c.faults.push_back(f);
            break;
        }
        case O_PROD: c.prod_answer = a; break;
        case O_EXIT: c.exit_when_done = true; break;
        case O_PROG: c.prog_replies = true; break;
        case O_QUIET: c.quiet = true; break;
        case O_SPARSE: c.sparse_record = true; break;
        case O_SAY: {
            size_t colon = a.find(':');
            // MS:TEXT needs a parseable delay and non-empty text. Only the last --say given is
            // kept.
            if (colon == std::string::npos || colon + 1 == a.size() || !parse_size(a.substr(0, colon), v))
                return bad("--say");
            c.say_after_ms = v;
            c.say_text = a.substr(colon + 1);
            break;
        }
        // --help ends the process with status 0 right after printing the usage to stdout.
        case O_HELP: print_usage(stdout); exit(0);
        // getopt_long returns '?' for unknown options and missing arguments, after printing its
        // own message.
        default: print_usage(stderr); return false;
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) {
        fprintf(stderr, "kelvo-devsim: unexpected argument '%s'\n", argv[optind]);
        return false;
    }
    if (c.ports_dir.empty()) {
        fprintf(stderr, "kelvo-devsim: --ports-dir is required\n");
        print_usage(stderr);
        return false;
    }
    // Without --location the prefix is "sim" plus the process id, e.g. "sim4242". The devices then
    // get locations "sim4242.0", "sim4242.1" and so on.
    if (c.location.empty()) c.location = "sim" + std::to_string(getpid());
    return true;
}

}  // namespace devsim
