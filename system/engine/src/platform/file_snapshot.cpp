#include "platform/file_snapshot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace {

constexpr size_t kKernelChunk = 64u << 20;  // one copy_file_range call
constexpr size_t kBufferBytes = 1u << 20;   // the copy through user space

void identity_from(const struct stat& st, FileIdentity& out) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.modified = st.st_mtim;
    out.changed = st.st_ctim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string error_text(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

// The kernel copies where it can; file systems (or pairs of them) that it
// cannot copy between fall back to reading and writing here.
bool kernel_copy_unsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// A failed write that says the copy's place is short of room.
bool out_of_room(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Copies `source` from its start to its end into `dest` at the same offsets;
// `copied` gets the count. False with `why` on an error or past `most` bytes;
// `atDest` tells an error of the copy's side from one of the source's.
bool copy_bytes(int source, int dest, uint64_t most, uint64_t& copied, bool& atDest, std::string& why) {
    copied = 0;
    atDest = false;
    bool inKernel = true;
    std::vector<uint8_t> buffer;
    for (;;) {
        uint64_t room = most - copied;
        size_t want = room >= kKernelChunk ? kKernelChunk : static_cast<size_t>(room) + 1;
        ssize_t n;
        if (inKernel) {
            loff_t in = static_cast<loff_t>(copied), out = static_cast<loff_t>(copied);
            n = copy_file_range(source, &in, dest, &out, want, 0);
            if (n < 0 && kernel_copy_unsupported(errno)) {
                inKernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(kBufferBytes);
            n = pread(source, buffer.data(), std::min(want, buffer.size()), static_cast<off_t>(copied));
            if (n > 0 && !fd_write_all_at(dest, buffer.data(), static_cast<size_t>(n), copied)) {
                atDest = true;
                why = error_text("cannot write the copy", errno);
                return false;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            atDest = inKernel && out_of_room(errno);
            why = error_text(atDest ? "cannot write the copy" : "cannot copy", errno);
            return false;
        }
        if (n == 0) return true;
        copied += static_cast<uint64_t>(n);
        if (copied > most) {
            why = "it is larger than " + std::to_string(most) + " bytes";
            return false;
        }
    }
}

}  // namespace

bool file_identity_of(int fd, FileIdentity& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    identity_from(st, out);
    return true;
}

bool file_identity_at(const std::string& path, FileIdentity& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    identity_from(st, out);
    return true;
}

bool file_identity_equal(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

SnapshotOutcome file_snapshot(int source, const std::string& cloneDir, const std::string& copyDir, uint64_t most,
                              FileSnapshot& out, std::string& why) {
    why.clear();
    struct stat st {};
    if (fstat(source, &st) != 0) {
        why = error_text("cannot read its attributes", errno);
        return SnapshotOutcome::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return SnapshotOutcome::Failed;
    }
    FileIdentity before;
    identity_from(st, before);
    if (static_cast<uint64_t>(before.size) > most) {
        why = "it is larger than " + std::to_string(most) + " bytes";
        return SnapshotOutcome::Failed;
    }

    UniqueFd copy;
    bool cloned = false;
    uint64_t copied = 0;
    if (!cloneDir.empty()) {
        // Only an anonymous file: a named one would be seen beside the source.
        UniqueFd clone(open(cloneDir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (clone.valid() && ioctl(clone.get(), FICLONE, source) == 0) {
            struct stat cs {};
            if (fstat(clone.get(), &cs) == 0) {
                copied = static_cast<uint64_t>(cs.st_size);
                copy = std::move(clone);
                cloned = true;
            }
        }
    }
    if (!cloned) {
        if (copyDir.empty()) {
            why = "there is no temporary directory";
            return SnapshotOutcome::Unplaced;
        }
        copy.reset(temp_file_open_anonymous(copyDir, "libkelvo"));
        if (!copy.valid()) {
            why = error_text("cannot create a temporary file", errno);
            return SnapshotOutcome::Unplaced;
        }
        // A copy that cannot be whole is not begun: it would fill the place
        // (a tmpfs is memory) only to be thrown away.
        struct statvfs fs {};
        if (fstatvfs(copy.get(), &fs) == 0) {
            uint64_t room = uint64_t(fs.f_bavail) * fs.f_frsize;
            if (room < static_cast<uint64_t>(before.size)) {
                why = "it has " + std::to_string(room) + " bytes free, the copy takes " + std::to_string(before.size);
                return SnapshotOutcome::Unplaced;
            }
        }
        bool atDest = false;
        if (!copy_bytes(source, copy.get(), most, copied, atDest, why))
            return atDest ? SnapshotOutcome::Unplaced : SnapshotOutcome::Failed;
    }

    FileIdentity after;
    if (!file_identity_of(source, after)) {
        why = error_text("cannot read its attributes", errno);
        return SnapshotOutcome::Failed;
    }
    if (!file_identity_equal(before, after) || copied != static_cast<uint64_t>(before.size))
        return SnapshotOutcome::Changed;
    out.fd = std::move(copy);
    out.source = before;
    out.cloned = cloned;
    return SnapshotOutcome::Taken;
}

std::string file_directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
