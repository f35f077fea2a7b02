// Taking the package's bytes for a download (a clone, a copy, or the file
// read in place) and telling by identity or digest whether the file still
// holds them.
#include "flash/package/package_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace {

// The digest is of the digests of these pieces, so that a few threads read
// a large file at once; the pieces do not depend on the number of threads.
constexpr uint64_t kPiece = uint64_t(32) << 20;
constexpr size_t kReadBytes = size_t(1) << 20;
constexpr unsigned kMostThreads = 4;

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Digests of pieces taken in turn until none is left, or one fails.
struct Pieces {
    int fd;
    uint64_t size;
    std::vector<PackageDigest> digests;
    std::atomic<uint64_t> next{0};
    std::atomic<int> failure{0};  // errno of the first failure

    void work() {
        try {
            std::vector<uint8_t> buffer(kReadBytes);
            DigestPtr ctx(EVP_MD_CTX_new());
            if (!ctx) throw std::bad_alloc();
            for (uint64_t i; failure.load() == 0 && (i = next++) < digests.size();) {
                bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
                for (uint64_t at = i * kPiece, end = std::min(size, at + kPiece); ok && at < end;) {
                    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
                    errno = 0;
                    if (!fd_read_exact_at(fd, at, buffer.data(), want)) {
                        int err = errno != 0 ? errno : EIO;  // no error number: the file ended early
                        int none = 0;
                        failure.compare_exchange_strong(none, err);
                        return;
                    }
                    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), want) == 1;
                    at += want;
                }
                unsigned int n = 0;
                if (!ok || EVP_DigestFinal_ex(ctx.get(), digests[i].data(), &n) != 1) throw std::bad_alloc();
            }
        } catch (const std::exception&) {
            int none = 0;
            failure.compare_exchange_strong(none, ENOMEM);
        }
    }
};

// The digest of a file read on a thread of its own while its copy is made.
class Early {
public:
    ~Early() { end(); }
    void begin(int fd) {
        fd_ = fd_duplicate(fd);  // its own: the caller's may move on
        if (!fd_.valid() || !file_identity_of(fd_.get(), before_)) return;
        try {
            thread_ = std::thread(
                [this] { ok_ = package_digest_of(fd_.get(), static_cast<uint64_t>(before_.size), digest_); });
        } catch (const std::exception&) {
            // read afterwards instead
        }
    }
    void end() {
        if (thread_.joinable()) thread_.join();
    }
    // After end(): true, with the digest, when the file read was `identity`
    // from before the digest to now.
    bool holds(const FileIdentity& identity, PackageDigest& out) const {
        FileIdentity now;
        if (!ok_ || !file_identity_equal(before_, identity) || !file_identity_of(fd_.get(), now) ||
            !file_identity_equal(now, identity))
            return false;
        out = digest_;
        return true;
    }

private:
    UniqueFd fd_;
    FileIdentity before_;
    PackageDigest digest_{};
    bool ok_ = false;
    std::thread thread_;
};

// Where the bytes go: a clone or a copy (see the header), else the file
// itself. False after the line saying why.
bool place(const std::string& path, UniqueFd file, uint64_t most, PackageFile& out) {
    FileSnapshot copy;
    std::string why;
    const std::string beside = file_directory_of(path);
    const std::string tmp = temp_dir_named();
    SnapshotOutcome outcome = file_snapshot(file.get(), beside, tmp, most, copy, why);
    if (outcome == SnapshotOutcome::Unplaced) {
        printf("cannot keep a copy of release package '%s' in '%s': %s; copying it beside the package\n",
               path.c_str(), tmp.c_str(), why.c_str());
        outcome = file_snapshot(file.get(), "", beside, most, copy, why);
        if (outcome == SnapshotOutcome::Unplaced) {
            printf("cannot keep a copy of release package '%s' beside it either: %s; reading it in place\n",
                   path.c_str(), why.c_str());
            if (!file_identity_of(file.get(), out.bytes.identity)) {
                printf("cannot read release package '%s': %s\n", path.c_str(), strerror(errno));
                return false;
            }
            out.fd = std::move(file);
            out.inPlace = true;
            return true;
        }
    }
    switch (outcome) {
    case SnapshotOutcome::Taken:
        out.fd = std::move(copy.fd);
        out.bytes.identity = copy.source;
        return true;
    case SnapshotOutcome::Changed:
        printf("release package '%s' changed while it was read\n", path.c_str());
        return false;
    default:
        printf("cannot keep a copy of release package '%s': %s\n", path.c_str(), why.c_str());
        return false;
    }
}

}  // namespace

bool package_digest_of(int fd, uint64_t size, PackageDigest& out) {
    Pieces pieces;
    pieces.fd = fd;
    pieces.size = size;
    try {
        pieces.digests.resize(static_cast<size_t>((size + kPiece - 1) / kPiece));
        std::vector<std::thread> helpers;
        unsigned threads = std::min<uint64_t>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                                                std::max<uint64_t>(1, pieces.digests.size())});
        try {
            while (helpers.size() + 1 < threads) helpers.emplace_back([&pieces] { pieces.work(); });
        } catch (const std::exception&) {
            // fewer helpers, the same digest
        }
        pieces.work();
        for (std::thread& t : helpers) t.join();
        if (pieces.failure.load() != 0) {
            errno = pieces.failure.load();
            return false;
        }
        // The length first, then each piece's digest in order.
        std::vector<uint8_t> all(8);
        for (int i = 0; i < 8; ++i) all[i] = static_cast<uint8_t>(size >> (8 * i));
        for (const PackageDigest& d : pieces.digests) all.insert(all.end(), d.begin(), d.end());
        unsigned int n = 0;
        if (EVP_Digest(all.data(), all.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
            errno = ENOMEM;
            return false;
        }
        return true;
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
}

bool package_file_holds(int fd, PackageBytes& bytes) {
    FileIdentity now, after;
    if (!file_identity_of(fd, now)) return false;
    if (file_identity_equal(now, bytes.identity)) return true;
    if (now.size != bytes.identity.size) return false;
    PackageDigest digest;
    // Bytes that changed while they were read are not the same bytes.
    if (!package_digest_of(fd, static_cast<uint64_t>(now.size), digest) || !file_identity_of(fd, after) ||
        !file_identity_equal(now, after) || digest != bytes.digest)
        return false;
    bytes.identity = now;
    return true;
}

PackageTake package_file_take(const std::string& path, uint64_t most, const PackageBytes* expected,
                              PackageFile& out) {
    out = PackageFile();
    // The UTF-8 path is the wide-character interface here: a plain open.
    UniqueFd file = fd_open_read(path);
    if (!file.valid()) {
        int err = errno;
        printf("Unable to open '%s': %s\n", text_utf8_to_acp(path).c_str(), strerror(err));
        return PackageTake::Failed;
    }
    // A first open has no digest to go by, nor a file that moved since: its
    // digest is read while the copy is made, and holds if the file did not
    // move from before the one to after both.
    Early early;
    FileIdentity now;
    bool known = file_identity_of(file.get(), now);
    if (expected && known && now.size != expected->identity.size) return PackageTake::Other;
    if (!expected || !known || !file_identity_equal(now, expected->identity)) early.begin(file.get());
    PackageFile taken;
    bool placed = place(path, std::move(file), most, taken);
    early.end();
    if (!placed) return PackageTake::Failed;
    FileIdentity& identity = taken.bytes.identity;
    if (expected && file_identity_equal(identity, expected->identity)) {
        taken.bytes.digest = expected->digest;
    } else if (expected && identity.size != expected->identity.size) {
        return PackageTake::Other;
    } else if (!early.holds(identity, taken.bytes.digest)) {
        // A copy holds still; the file read in place must not move meanwhile.
        FileIdentity after;
        if (!package_digest_of(taken.fd.get(), static_cast<uint64_t>(identity.size), taken.bytes.digest)) {
            printf("cannot read release package '%s': %s\n", path.c_str(), strerror(errno));
            return PackageTake::Failed;
        }
        if (taken.inPlace && (!file_identity_of(taken.fd.get(), after) || !file_identity_equal(after, identity))) {
            printf("release package '%s' changed while it was read\n", path.c_str());
            return PackageTake::Failed;
        }
    }
    if (expected && taken.bytes.digest != expected->digest) return PackageTake::Other;
    out = std::move(taken);
    return PackageTake::Taken;
}
