// The certificate generator run through its entry: files as descriptor
// numbers, keys as paths, every message on standard output. Certificates are
// checked with a DER walker of this test's own and with the openssl command;
// image digests with coreutils.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/common/tool_invocation.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const char kBanner[] = "\n\n=====================================\n\n";
const char kOidPrefix[] = "1.3.6.1.4.1.4128.2100.";

// ---- a minimal DER reader ---------------------------------------------------

struct Tlv {
    unsigned tag = 0;
    const unsigned char* head = nullptr;  // start of the tag
    const unsigned char* body = nullptr;
    size_t len = 0;
    Bytes whole() const { return Bytes(head, body + len); }
    Bytes value() const { return Bytes(body, body + len); }
};

bool read_tlv(const unsigned char*& p, const unsigned char* end, Tlv& t) {
    if (end - p < 2) return false;
    t.head = p;
    t.tag = *p++;
    size_t len = *p++;
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4 || size_t(end - p) < n) return false;
        len = 0;
        while (n--) len = (len << 8) | *p++;
    }
    if (size_t(end - p) < len) return false;
    t.body = p;
    t.len = len;
    p += len;
    return true;
}

std::vector<Tlv> children(const Tlv& t) {
    std::vector<Tlv> out;
    const unsigned char* p = t.body;
    const unsigned char* end = t.body + t.len;
    Tlv c;
    while (p < end && read_tlv(p, end, c)) out.push_back(c);
    return out;
}

std::string oid_text(const Tlv& t) {
    std::string s;
    unsigned long v = 0;
    bool first = true;
    for (size_t i = 0; i < t.len; ++i) {
        v = (v << 7) | (t.body[i] & 0x7f);
        if (t.body[i] & 0x80) continue;
        if (first) {
            unsigned long a = v < 40 ? 0 : v < 80 ? 1 : 2;
            s = std::to_string(a) + "." + std::to_string(v - 40 * a);
            first = false;
        } else {
            s += "." + std::to_string(v);
        }
        v = 0;
    }
    return s;
}

time_t der_time(const Tlv& t) {
    std::string s(t.body, t.body + t.len);
    struct tm tm = {};
    size_t off = 0;
    if (t.tag == 0x17) {  // UTCTime YYMMDDHHMMSSZ
        int yy = std::stoi(s.substr(0, 2));
        tm.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
        off = 2;
    } else {  // GeneralizedTime YYYYMMDDHHMMSSZ
        tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
        off = 4;
    }
    tm.tm_mon = std::stoi(s.substr(off, 2)) - 1;
    tm.tm_mday = std::stoi(s.substr(off + 2, 2));
    tm.tm_hour = std::stoi(s.substr(off + 4, 2));
    tm.tm_min = std::stoi(s.substr(off + 6, 2));
    tm.tm_sec = std::stoi(s.substr(off + 8, 2));
    return timegm(&tm);
}

struct Extension {
    std::string oid;
    bool critical = false;
    Tlv value;  // the DER inside the extension's octet string
};

// The parts of a certificate that the tests look at.
struct Cert {
    Bytes der;
    Bytes tbs;
    Bytes signature;
    Bytes serial;
    time_t not_before = 0, not_after = 0;
    std::vector<Extension> exts;

    const Extension* ext(const std::string& oid) const {
        for (const auto& e : exts)
            if (e.oid == oid) return &e;
        return nullptr;
    }
    std::vector<std::string> ext_oids() const {
        std::vector<std::string> v;
        for (const auto& e : exts) v.push_back(e.oid);
        return v;
    }
};

bool parse_cert(const Bytes& der, Cert& c) {
    c.der = der;
    const unsigned char* p = c.der.data();
    Tlv cert;
    if (!read_tlv(p, c.der.data() + c.der.size(), cert) || cert.tag != 0x30) return false;
    auto top = children(cert);
    if (top.size() != 3 || top[2].tag != 0x03 || top[2].len < 1) return false;
    c.tbs = top[0].whole();
    c.signature.assign(top[2].body + 1, top[2].body + top[2].len);
    auto tbs = children(top[0]);
    if (tbs.size() != 8 || tbs[0].tag != 0xa0 || tbs[7].tag != 0xa3) return false;
    c.serial = tbs[1].value();
    auto validity = children(tbs[4]);
    if (validity.size() != 2) return false;
    c.not_before = der_time(validity[0]);
    c.not_after = der_time(validity[1]);
    auto list = children(tbs[7]);
    if (list.size() != 1) return false;
    for (const Tlv& e : children(list[0])) {
        auto parts = children(e);
        Extension x;
        x.oid = oid_text(parts.at(0));
        if (parts.size() == 3) x.critical = parts[1].len == 1 && parts[1].body[0] != 0;
        const Tlv& oct = parts.back();
        const unsigned char* q = oct.body;
        if (!read_tlv(q, oct.body + oct.len, x.value)) return false;
        c.exts.push_back(x);
    }
    return true;
}

// ---- files and processes ------------------------------------------------------

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct Shell {
    int status;
    std::string out;
};

Shell sh(const std::string& cmd) {
    Shell r{-1, ""};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

// Hex digest of a file's bytes from `offset` on, by coreutils.
std::string coreutils_digest(const std::string& alg, const std::string& path, size_t offset = 0) {
    Shell r = sh("tail -c +" + std::to_string(offset + 1) + " '" + path + "' | " + alg + "sum");
    return r.out.substr(0, r.out.find(' '));
}

// Redirects descriptor 1 into a temporary file while a run goes on.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        char path[] = "/tmp/kelvo_cert_out_XXXXXX";
        file_ = UniqueFd(mkstemp(path));
        if (file_.valid()) unlink(path);
        saved_ = UniqueFd(dup(1));
        dup2(file_.get(), 1);
    }
    ~StdoutCapture() { finish(); }
    std::string finish() {
        if (!saved_.valid()) return text_;
        fflush(stdout);
        dup2(saved_.get(), 1);
        saved_.reset();
        off_t size = lseek(file_.get(), 0, SEEK_END);
        text_.assign(size > 0 ? size_t(size) : 0, '\0');
        if (size > 0 && pread(file_.get(), &text_[0], text_.size(), 0) != size) text_.clear();
        return text_;
    }

private:
    UniqueFd file_, saved_;
    std::string text_;
};

struct ToolRun {
    int rc;
    std::string out;
};

ToolRun run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "cert_create");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    StdoutCapture cap;
    int rc = cert_create_main(int(args.size()), argv.data());
    return {rc, cap.finish()};
}

// A file in the test's directory, open read-write for the tool.
struct File {
    std::string path;
    UniqueFd fd;
    std::string num() const { return std::to_string(fd.get()); }
    off_t pos() const { return lseek(fd.get(), 0, SEEK_CUR); }
    Bytes bytes() const { return read_file(path); }
};

const char* const kKeyNames[] = {"rot-key",    "trusted-world-key", "non-trusted-world-key", "scp-fw-key",
                                 "soc-fw-key", "tos-fw-key",        "nt-fw-key",             "nt-os-key"};

class CertCreate : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvo_cert_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // `args`, then a path in the test's directory for every key, the root
    // key's replaced by `rot_path` when one is given.
    std::vector<std::string> key_args(std::vector<std::string> args, const std::string& rot_path = "") const {
        for (const char* n : kKeyNames) {
            args.push_back(std::string("--") + n);
            args.push_back(std::string(n) == "rot-key" && !rot_path.empty() ? rot_path
                                                                          : path(std::string(n) + ".pem"));
        }
        return args;
    }

    File file(const std::string& name, const std::string& content = "") {
        std::string p = path(name);
        write_file(p, content.data(), content.size());
        return File{p, UniqueFd(open(p.c_str(), O_RDWR | O_CLOEXEC))};
    }

    // An image of `n` bytes of a repeating, position-dependent pattern.
    File image(const std::string& name, size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + name.size()) & 0xff);
        return file(name, s);
    }

    Cert cert_of(const File& f) {
        Cert c;
        EXPECT_TRUE(parse_cert(f.bytes(), c)) << f.path;
        return c;
    }

    // The openssl command's text form of a DER certificate.
    std::string x509_text(const File& f) {
        Shell r = sh("openssl x509 -inform DER -in '" + f.path + "' -noout -text");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    // Checks the certificate's signature over its to-be-signed part with the
    // private key in `key_pem`, by the openssl command.
    void expect_signed_by(const Cert& c, const std::string& key_pem, const std::string& sigopts,
                          const std::string& md) {
        std::string tbs = path("tbs.bin"), sig = path("sig.bin");
        write_file(tbs, c.tbs.data(), c.tbs.size());
        write_file(sig, c.signature.data(), c.signature.size());
        Shell r = sh("openssl dgst -" + md + " " + sigopts + " -prverify '" + key_pem + "' -signature '" + sig +
                     "' '" + tbs + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
    }

    std::string dir_;
};

// The hash extension's value: the algorithm's OID and the digest.
struct HashValue {
    std::string alg_oid;
    bool null_param = false;
    Bytes digest;
};

HashValue hash_value(const Extension& e) {
    HashValue h;
    auto seq = children(e.value);
    if (seq.size() != 2) return h;
    auto alg = children(seq[0]);
    if (alg.empty()) return h;
    h.alg_oid = oid_text(alg[0]);
    h.null_param = alg.size() == 2 && alg[1].tag == 0x05 && alg[1].len == 0;
    if (seq[1].tag == 0x04) h.digest = seq[1].value();
    return h;
}

const std::string kSha256Oid = "2.16.840.1.101.3.4.2.1";
const std::string kSha384Oid = "2.16.840.1.101.3.4.2.2";
const std::string kSha512Oid = "2.16.840.1.101.3.4.2.3";
const std::string kSkidOid = "2.5.29.14", kAkidOid = "2.5.29.35", kBcOid = "2.5.29.19";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ---- tests ---------------------------------------------------------------------

TEST_F(CertCreate, HelpListsEveryRegisteredOptionAndAnUnknownOptionFails) {
    ToolRun help = run_tool({"-h"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_EQ(help.out.rfind("\n\nThe certificate generation tool loads the binary images and\n", 0), 0u);
    EXPECT_NE(help.out.find("Certificates are generated in DER format.\n\nUsage:\n\tcert_create [OPTIONS]\n\n"
                            "Available options:\n"),
              std::string::npos);
    // 6 common, 13 certificate, 8 key and 19 extension options, in that order.
    EXPECT_EQ(count_of(help.out, "\n\t-"), 46u);
    EXPECT_NE(help.out.find("\t-h,--help                        Print this message and exit\n"), std::string::npos);
    EXPECT_NE(help.out.find("\t-a,--key-alg <arg>               Key algorithm: 'rsa' (default)"), std::string::npos);
    EXPECT_NE(help.out.find("\t--tb-fw-cert <arg>               Trusted Boot FW Certificate (output file)\n"),
              std::string::npos);
    EXPECT_NE(help.out.find("\t--nt-os-key <arg>                Non Trusted OS Content Certificate key "
                            "(input/output file)\n"),
              std::string::npos);
    EXPECT_LT(help.out.find("--nt-dsp-cert"), help.out.find("--rot-key"));
    EXPECT_LT(help.out.find("--nt-os-key"), help.out.find("--tfw-nvctr"));
    EXPECT_NE(help.out.find("\t--nt-dsp <arg>                   Non-Trusted DSP image file\n\n"), std::string::npos);

    File out = file("tb.crt");
    for (std::vector<std::string> args : {std::vector<std::string>{"--tb-fw-cert", out.num(), "--bogus"},
                                          std::vector<std::string>{"-x"}, std::vector<std::string>{"--tb-fw-cert"}}) {
        ToolRun bad = run_tool(args);
        EXPECT_EQ(bad.rc, 1) << args.back();
        EXPECT_EQ(bad.out, help.out) << args.back();
    }
    EXPECT_TRUE(out.bytes().empty());
}

TEST_F(CertCreate, RefusedRunsNameWhatIsMissingAndWriteNothing) {
    File out = file("out.crt");
    File img = image("bl2.bin", 100);
    const std::string o = out.num(), i = img.num();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--key-alg", "RSA", "--tb-fw-cert", o}, "ERROR:   Invalid key algorithm 'RSA'\n"},
        {{"-a", "dsa"}, "ERROR:   Invalid key algorithm 'dsa'\n"},
        {{"--hash-alg", "sha1"}, "ERROR:   Invalid hash algorithm 'sha1'\n"},
        {{"-s", "SHA256"}, "ERROR:   Invalid hash algorithm 'SHA256'\n"},
        {{"--save-keys", "--tb-fw-cert", o}, "ERROR:   Only new keys can be saved to disk\n"},
        {{"-n", "--tb-fw-cert", o, "--tb-fw", i},
         "ERROR:   Value for 'Trusted World Non-Volatile counter' not specified\n"},
        {{"-n", "--tb-fw-cert", o, "--tfw-nvctr", "1"},
         "ERROR:   Image for 'Trusted Boot Firmware hash (SHA256)' not specified\n"},
        {{"--trusted-key-cert", o, "--tfw-nvctr", "1"},
         "ERROR:   Key 'Trusted World key' required by 'Trusted Key Certificate' not specified\n"},
        {{"--tb-fw-cert", o, "--tfw-nvctr", "1", "--tb-fw", i}, "ERROR:   Key 'Root Of Trust key' not specified\n"},
        {{"-a", "ecdsa", "-n", "--tb-fw-cert", o, "--tfw-nvctr", "1", "--tb-fw", "999"},
         "ERROR:   Cannot read 999\nERROR:   Cannot calculate hash of 999\n"},
    };
    for (const auto& c : cases) {
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.rc, 1) << c.message;
        EXPECT_EQ(r.out, c.message);
    }
    EXPECT_TRUE(out.bytes().empty());
    EXPECT_EQ(out.pos(), 0);
}

TEST_F(CertCreate, TrustedBootCertificateCarriesCounterDigestsAndAValidPssSignature) {
    File out = file("tb.crt");
    File img = image("bl2.bin", 1000);
    const std::string rot = path("rot.pem");
    time_t before = time(nullptr);
    ToolRun r = run_tool(key_args({"--new-keys", "--save-keys", "--tfw-nvctr", "1", "--tb-fw", img.num(),
                                   "--tb-fw-cert", out.num()},
                                  rot));
    time_t after = time(nullptr);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");

    Cert c = cert_of(out);
    EXPECT_EQ(out.pos(), off_t(c.der.size()));  // the caller's position is behind the certificate
    EXPECT_EQ(img.pos(), 1000);
    // Standard extensions first, then the certificate's own, all of these critical.
    EXPECT_EQ(c.ext_oids(), (std::vector<std::string>{kSkidOid, kAkidOid, kBcOid, kOidPrefix + std::string("1"),
                                                      kOidPrefix + std::string("201"),
                                                      kOidPrefix + std::string("202"),
                                                      kOidPrefix + std::string("203")}));
    for (size_t i = 0; i < c.exts.size(); ++i) EXPECT_EQ(c.exts[i].critical, i >= 3) << c.exts[i].oid;
    const Extension* ctr = c.ext(kOidPrefix + std::string("1"));
    ASSERT_TRUE(ctr);
    EXPECT_EQ(ctr->value.tag, 0x02u);
    EXPECT_EQ(ctr->value.value(), Bytes{1});

    HashValue bl2 = hash_value(*c.ext(kOidPrefix + std::string("201")));
    EXPECT_EQ(bl2.alg_oid, kSha256Oid);
    EXPECT_TRUE(bl2.null_param);
    EXPECT_EQ(hex(bl2.digest), coreutils_digest("sha256", img.path));
    for (const char* opt : {"202", "203"}) {
        HashValue z = hash_value(*c.ext(kOidPrefix + std::string(opt)));
        EXPECT_EQ(z.alg_oid, kSha256Oid);
        EXPECT_EQ(z.digest, Bytes(32, 0)) << opt;
    }

    // A 64-bit serial with its top bit set: a leading zero keeps it positive.
    ASSERT_EQ(c.serial.size(), 9u);
    EXPECT_EQ(c.serial[0], 0);
    EXPECT_GE(c.serial[1], 0x80);
    EXPECT_EQ(c.not_after - c.not_before, 7300L * 86400L);
    EXPECT_GE(c.not_before, before - 1);
    EXPECT_LE(c.not_before, after + 1);

    std::string text = x509_text(out);
    for (const char* want :
         {"Version: 3 (0x2)", "Issuer: CN = Trusted Boot FW Certificate", "Subject: CN = Trusted Boot FW Certificate",
          "Signature Algorithm: rsassaPss", "Hash Algorithm: sha256", "Mask Algorithm: mgf1 with sha256",
          "Salt Length: 0x20", "Public-Key: (2048 bit)", "Exponent: 65537", "CA:FALSE"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // The saved key is PKCS#8, readable by its owner only, and signed this certificate.
    Bytes pem = read_file(rot);
    EXPECT_EQ(std::string(pem.begin(), pem.begin() + 27), "-----BEGIN PRIVATE KEY-----");
    struct stat st;
    ASSERT_EQ(stat(rot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_signed_by(c, rot, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32", "sha256");
}

TEST_F(CertCreate, KeyAndHashAlgorithmsShapeDigestsAndSignatures) {
    struct Case {
        const char* key_alg;
        const char* hash_alg;
        std::string digest_oid;
        size_t digest_len;
        const char* sig_text;
        const char* sigopts;
    } cases[] = {
        {"rsa", "sha512", kSha512Oid, 64, "Mask Algorithm: mgf1 with sha512",
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
        {"rsa_1_5", "sha384", kSha384Oid, 48, "Signature Algorithm: sha384WithRSAEncryption", ""},
        {"ecdsa", "sha256", kSha256Oid, 32, "Signature Algorithm: ecdsa-with-SHA256", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.key_alg) + "/" + k.hash_alg);
        File out = file(std::string("tb_") + k.key_alg + ".crt");
        File img = image("bl2.bin", 700);
        const std::string rot = path(std::string("rot_") + k.key_alg + ".pem");
        ToolRun r = run_tool(key_args({"-a", k.key_alg, "-s", k.hash_alg, "-n", "-k", "--tfw-nvctr", "7", "--tb-fw",
                                       img.num(), "--tb-fw-config", img.num(), "--tb-fw-cert", out.num()},
                                      rot));
        EXPECT_EQ(r.rc, 0) << r.out;
        Cert c = cert_of(out);
        EXPECT_EQ(c.ext(kOidPrefix + std::string("1"))->value.value(), Bytes{7});
        HashValue bl2 = hash_value(*c.ext(kOidPrefix + std::string("201")));
        EXPECT_EQ(bl2.alg_oid, k.digest_oid);
        EXPECT_EQ(hex(bl2.digest), coreutils_digest(k.hash_alg, img.path));
        // The same descriptor named twice: each digest reads it from its start.
        HashValue cfg = hash_value(*c.ext(kOidPrefix + std::string("202")));
        EXPECT_EQ(hex(cfg.digest), coreutils_digest(k.hash_alg, img.path));
        EXPECT_EQ(hash_value(*c.ext(kOidPrefix + std::string("203"))).digest, Bytes(k.digest_len, 0));

        std::string text = x509_text(out);
        EXPECT_NE(text.find(k.sig_text), std::string::npos) << text;
        if (std::string(k.key_alg) == "ecdsa") {
            EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
        }
        if (std::string(k.key_alg) == "rsa") {
            EXPECT_NE(text.find("Salt Length: 0x20"), std::string::npos);
        }
        expect_signed_by(c, rot, k.sigopts, k.hash_alg);
    }
}

TEST_F(CertCreate, KeyFilesAreLoadedSavedOrRefused) {
    // First run: every key is generated and saved (ecdsa keeps it quick).
    ToolRun first = run_tool(key_args({"-a", "ecdsa", "-n", "-k"}));
    ASSERT_EQ(first.rc, 0) << first.out;
    EXPECT_EQ(first.out, "");
    for (const char* n : kKeyNames) {
        // PKCS#8, readable by its owner only, and nothing left beside it.
        const std::string p = path(std::string(n) + ".pem");
        Bytes pem = read_file(p);
        ASSERT_GE(pem.size(), 27u) << n;
        EXPECT_EQ(std::string(pem.begin(), pem.begin() + 27), "-----BEGIN PRIVATE KEY-----");
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 8);

    // The root key in the traditional form: if the tool saved it again it
    // would become PKCS#8. One other key is missing and is made again.
    const std::string rot = path("rot-key.pem");
    Shell conv = sh("openssl pkey -in '" + rot + "' -traditional -out '" + rot + ".t' && mv '" + rot + ".t' '" + rot +
                    "'");
    ASSERT_EQ(conv.status, 0) << conv.out;
    Bytes traditional = read_file(rot);
    ASSERT_EQ(std::string(traditional.begin(), traditional.begin() + 30), "-----BEGIN EC PRIVATE KEY-----");
    const std::string nt_os = path("nt-os-key.pem");
    Bytes old_nt_os = read_file(nt_os);
    ASSERT_EQ(unlink(nt_os.c_str()), 0);

    File out = file("tk.crt");
    ToolRun second = run_tool(key_args({"-a", "ecdsa", "-n", "-k", "--tfw-nvctr", "3", "--trusted-key-cert", out.num()}));
    ASSERT_EQ(second.rc, 0) << second.out;
    EXPECT_EQ(read_file(rot), traditional);  // loaded: not saved
    Bytes new_nt_os = read_file(nt_os);      // generated: saved
    EXPECT_FALSE(new_nt_os.empty());
    EXPECT_NE(new_nt_os, old_nt_os);
    Cert c = cert_of(out);
    expect_signed_by(c, rot, "", "sha256");
    // The certificate carries the public keys of the two world keys from their files.
    for (auto [oid, key] : {std::pair<const char*, const char*>{"302", "trusted-world-key"},
                            std::pair<const char*, const char*>{"303", "non-trusted-world-key"}}) {
        Shell pub = sh("openssl pkey -in '" + path(std::string(key) + ".pem") + "' -pubout -outform DER | od -An -v "
                       "-tx1 | tr -d ' \\n'");
        EXPECT_EQ(hex(c.ext(kOidPrefix + std::string(oid))->value.whole()), pub.out) << key;
    }

    // A key path that is a dangling symlink: the saved key replaces the link
    // and nothing is written where it points.
    const std::string link = path("link.pem"), target = path("target.pem");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ToolRun linked = run_tool(key_args({"-a", "ecdsa", "-n", "-k"}, link));
    EXPECT_EQ(linked.rc, 0) << linked.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(sh("openssl pkey -noout -in '" + link + "'").status, 0);

    // A file that holds no key fails even with --new-keys; one that exists
    // but cannot be opened is never made again; a missing one fails without
    // --new-keys; a generated key whose file cannot be written fails the run,
    // while one given no file only says so and the run goes on.
    write_file(path("junk.pem"), "not a key\n", 10);
    ASSERT_EQ(symlink("loop.pem", path("loop.pem").c_str()), 0);
    std::string unnamed;
    for (const char* d : {"Trusted World key", "Non Trusted World key", "SCP Firmware Content Certificate key",
                          "SoC Firmware Content Certificate key", "Trusted OS Firmware Content Certificate key",
                          "Non Trusted Firmware Content Certificate key", "Non Trusted OS Content Certificate key"})
        unnamed += std::string("ERROR:   Key filename not specified\nERROR:   Cannot save ") + d + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int rc;
    } cases[] = {
        {{"-n", "--rot-key", path("junk.pem")},
         "ERROR:   Cannot load key from " + path("junk.pem") + "\nERROR:   Error loading '" + path("junk.pem") + "'\n",
         1},
        {key_args({}, path("missing.pem")), "ERROR:   Error opening '" + path("missing.pem") + "'\n", 1},
        {key_args({"-a", "ecdsa", "-n", "-k"}, path("loop.pem")), "ERROR:   Error opening '" + path("loop.pem") + "'\n",
         1},
        {key_args({"-a", "ecdsa", "-n", "-k"}, path("junk.pem/rot.pem")),
         "ERROR:   Error opening '" + path("junk.pem/rot.pem") + "'\n", 1},
        {key_args({"-a", "ecdsa", "-n", "-k"}, path("no/such/dir.pem")),
         "ERROR:   Cannot create file " + path("no/such/dir.pem") + "\nERROR:   Cannot save Root Of Trust key\n", 1},
        {{"-a", "ecdsa", "-n", "-k", "--rot-key", path("alone.pem")}, unnamed, 0},
        {{"-a", "ecdsa", "-n", "-k", "--rot-key", path("no/such/dir.pem")},
         "ERROR:   Cannot create file " + path("no/such/dir.pem") + "\nERROR:   Cannot save Root Of Trust key\n" +
             unnamed,
         1},
    };
    for (const auto& k : cases) {
        ToolRun r = run_tool(k.args);
        EXPECT_EQ(r.rc, k.rc) << k.message;
        EXPECT_EQ(r.out, k.message);
    }
    // The named key of the run that went on was saved.
    EXPECT_EQ(sh("openssl pkey -noout -in '" + path("alone.pem") + "'").status, 0);
    EXPECT_EQ(fs::symlink_status(path("loop.pem")).type(), fs::file_type::symlink);
    EXPECT_EQ(read_file(path("junk.pem")), Bytes({'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y', '\n'}));
}

// An encrypted key is refused at once, even with its passphrase waiting on
// standard input, where a prompt would read it.
TEST_F(CertCreate, EncryptedKeyIsRefusedWithoutAPrompt) {
    const std::string key = path("enc.pem");
    Shell gen = sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass pass:secret "
                   "-out '" + key + "'");
    ASSERT_EQ(gen.status, 0) << gen.out;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    ASSERT_EQ(write(wr.get(), "secret\n", 7), 7);
    wr.reset();
    UniqueFd saved_in(dup(0));
    dup2(rd.get(), 0);
    ToolRun r = run_tool(key_args({"-a", "ecdsa", "-n"}, key));
    dup2(saved_in.get(), 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "ERROR:   Cannot load key from " + key + "\nERROR:   Error loading '" + key + "'\n");
}

// A key file whose public key is not its private key's is refused: a
// certificate signed with it would not verify against the key it carries.
TEST_F(CertCreate, KeyWhosePublicHalfIsAnotherKeysIsRefused) {
    const std::string key = std::string(KELVO_SOURCE_DIR) + "/tests/fuzz/regressions/pem_key/public_half_of_another_key";
    ToolRun r = run_tool(key_args({"-a", "ecdsa", "-n"}, key));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "ERROR:   Cannot load key from " + key + "\nERROR:   Error loading '" + key + "'\n");
}

TEST_F(CertCreate, CertificateOutputsThatFailAreReported) {
    File img = image("bl2.bin", 64);
    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    File good = file("good.crt");
    const std::vector<std::string> base = {"-a", "ecdsa", "-n", "--tfw-nvctr", "1", "--ntfw-nvctr", "1",
                                           "--tb-fw", img.num()};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // An output that cannot be opened fails the run; the others are still written.
    ToolRun unopened = run_tool(with({"--tb-fw-cert", "987", "--trusted-key-cert", good.num()}));
    EXPECT_EQ(unopened.rc, 1);
    EXPECT_EQ(unopened.out, "ERROR:   Cannot create file 987\n");
    Cert c = cert_of(good);
    EXPECT_TRUE(c.ext(kOidPrefix + std::string("302")));

    // An output that takes no bytes would leave a truncated certificate: failure.
    lseek(img.fd.get(), 0, SEEK_SET);
    ToolRun nospace = run_tool(with({"--tb-fw-cert", std::to_string(full.get())}));
    EXPECT_EQ(nospace.rc, 1);
    EXPECT_EQ(nospace.out, "ERROR:   Cannot write file " + std::to_string(full.get()) + "\n");
}

TEST_F(CertCreate, ImagesAreHashedFromTheirStartAndUnrequestedOnesStillRead) {
    File img = image("bl2.bin", 3000);
    File soc = image("bl31.bin", 1234);
    File out = file("tb.crt");
    File soc_out = file("soc.crt");
    ASSERT_EQ(lseek(img.fd.get(), 1000, SEEK_SET), 1000);
    ToolRun r = run_tool({"-a", "ecdsa", "-n", "--tfw-nvctr", "1", "--tb-fw", img.num(), "--soc-fw", soc.num(),
                      "--tb-fw-cert", out.num()});
    ASSERT_EQ(r.rc, 0) << r.out;
    Cert c = cert_of(out);
    EXPECT_EQ(hex(hash_value(*c.ext(kOidPrefix + std::string("201"))).digest), coreutils_digest("sha256", img.path));
    EXPECT_EQ(img.pos(), 3000);
    EXPECT_EQ(soc.pos(), 1234);  // digested for a certificate nobody asked for
    EXPECT_TRUE(soc_out.bytes().empty());
}

TEST_F(CertCreate, RunsInOneProcessStartClean) {
    File img = image("bl2.bin", 500);
    File tb = file("tb.crt");
    File tk = file("tk.crt");
    // Two certificates in one run, printed: both self-signed.
    ToolRun first = run_tool({"-a", "ecdsa", "-s", "sha384", "-n", "-p", "--tfw-nvctr", "1", "--tb-fw", img.num(),
                          "--tb-fw-cert", tb.num(), "--trusted-key-cert", tk.num()});
    ASSERT_EQ(first.rc, 0) << first.out;
    EXPECT_EQ(count_of(first.out, kBanner), 2u);
    EXPECT_EQ(first.out.rfind(kBanner, 0), 0u);
    EXPECT_EQ(count_of(first.out, "Certificate:\n"), 2u);
    // The registered extensions print under their own names.
    EXPECT_NE(first.out.find("Trusted World Non-Volatile counter: critical"), std::string::npos) << first.out;
    EXPECT_LT(first.out.find("Subject: CN=Trusted Boot FW Certificate\n"),
              first.out.find("Subject: CN=Trusted Key Certificate\n"));
    EXPECT_EQ(count_of(first.out, "Subject: CN="), 2u);
    for (const File* f : {&tb, &tk}) {
        Cert c = cert_of(*f);
        Bytes skid = c.ext(kSkidOid)->value.value();
        auto akid = children(c.ext(kAkidOid)->value);
        ASSERT_EQ(akid.size(), 1u);
        EXPECT_EQ(akid[0].tag, 0x80u);
        EXPECT_EQ(akid[0].value(), skid);
        std::string text = x509_text(*f);
        std::string cn = f == &tb ? "Trusted Boot FW Certificate" : "Trusted Key Certificate";
        EXPECT_NE(text.find("Issuer: CN = " + cn + "\n"), std::string::npos);
        EXPECT_NE(text.find("Subject: CN = " + cn + "\n"), std::string::npos);
        EXPECT_NE(text.find("ecdsa-with-SHA384"), std::string::npos);
    }
    const Bytes tb_first = tb.bytes();

    // A failing run between them changes nothing for the next.
    EXPECT_EQ(run_tool({"--nonsense"}).rc, 1);

    // The second run names only the trusted-key certificate: nothing of the
    // first run's options, algorithms or flags survives.
    File tk2 = file("tk2.crt");
    lseek(img.fd.get(), 0, SEEK_SET);
    ToolRun second = run_tool({"-n", "--tfw-nvctr", "2", "--trusted-key-cert", tk2.num()});
    ASSERT_EQ(second.rc, 0) << second.out;
    EXPECT_EQ(second.out, "");  // no printing
    EXPECT_EQ(tb.bytes(), tb_first);
    EXPECT_EQ(img.pos(), 0);  // no image option any more
    Cert c2 = cert_of(tk2);
    EXPECT_EQ(c2.ext(kOidPrefix + std::string("1"))->value.value(), Bytes{2});
    std::string text = x509_text(tk2);
    EXPECT_NE(text.find("rsassaPss"), std::string::npos);
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos);

    // Without the image option the first run's certificate cannot be asked for.
    ToolRun third = run_tool({"-n", "--tfw-nvctr", "1", "--tb-fw-cert", tb.num()});
    EXPECT_EQ(third.rc, 1);
    EXPECT_EQ(third.out, "ERROR:   Image for 'Trusted Boot Firmware hash (SHA256)' not specified\n");
}

}  // namespace
