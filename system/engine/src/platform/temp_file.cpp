/*
 * Creates and removes temporary files: it picks the temp directory, opens unnamed files on disk or
 * in memory, writes a whole file through a named temporary renamed over its target, and sweeps
 * leftovers of earlier makers. Named temporaries end in six mkstemp letters, and a file written
 * whole adds "." and six more, which is the shape the sweep matches. Makers share a lock on the
 * directory and the sweep runs only under an exclusive lock, so it never removes a file while a
 * live maker holds the directory.
 */
#include "platform/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"

// TMPDIR when set and non-empty, /tmp otherwise.
std::string temp_dir_named() {
    const char* env = getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// Empty when the chosen path does not exist or is no directory.
std::string temp_dir_path() {
    std::string dir = temp_dir_named();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return dir;
}

int temp_file_open_in_memory(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

// O_TMPFILE makes a file that never has a name; the fallback returns -1 with mkostemp's errno when
// it fails.
int temp_file_open_anonymous(const std::string& dir, const char* prefix) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a named file that is unlinked at once.
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // The descriptor keeps the file alive after the name is gone.
    unlink(name.data());
    return fd;
}

// `prefix` may hold a directory part; `path` is set only when the file was made.
UniqueFd temp_file_create_named(const std::string& prefix, std::string& path) {
    std::string pattern = prefix + "XXXXXX";
    UniqueFd fd(mkostemp(&pattern[0], O_CLOEXEC));
    if (fd.valid()) path = pattern;
    return fd;
}

// mkostemp creates files 0600, so this widens them to what a plain create would give: with umask
// 027 the mode becomes 0640; the mask stays 022 when /proc cannot be read or has no Umask line.
bool temp_file_set_creation_mode(int fd) {
    // The umask read without setting it (umask() would change it for every
    // thread for a moment).
    mode_t mask = 022;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[128];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &mask) == 1) break;
        fclose(f);
    }
    return fchmod(fd, 0666 & ~mask) == 0;
}

bool temp_file_remove(const std::string& path) { return unlink(path.c_str()) == 0; }

// The rename replaces `path` in one step, so readers see either the old file or the complete new
// one; the first error's errno is kept, a failed close counts, and the pending file is unlinked on
// any error.
bool temp_file_write_whole(const std::string& path, const void* data, size_t length) {
    std::string pending;
    UniqueFd fd = temp_file_create_named(path + ".", pending);
    if (!fd.valid()) return false;
    int err = 0;
    if (!temp_file_set_creation_mode(fd.get()) || !fd_write_all(fd.get(), data, length)) err = errno;
    int closed = fd.close_checked();
    if (!err && closed) err = closed;
    if (!err && rename(pending.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        unlink(pending.c_str());
        errno = err;
        return false;
    }
    return true;
}

namespace {

// The six characters mkstemp puts in place of "XXXXXX".
bool temp_letters(const char* p) {
    for (int i = 0; i < 6; ++i)
        if (!isalnum(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// With base "pkg", "pkgAb12Cd" (base + 6) and "pkgAb12Cd.Xy34Zw" (base + 13) match.
bool made_by_prefix(const std::string& base, const char* name) {
    const size_t n = strlen(name);
    if (strncmp(name, base.c_str(), base.size()) != 0) return false;
    const char* rest = name + base.size();
    if (n == base.size() + 6) return temp_letters(rest);
    return n == base.size() + 13 && temp_letters(rest) && rest[6] == '.' && temp_letters(rest + 7);
}

// What such a file holds when its maker was killed: nothing yet, or an
// archive written in part or whole.
bool left_by_maker(int dir, const char* name) {
    // Only regular files owned by the effective user count, and symlinks are never followed.
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    if (st.st_size == 0) return true;
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char magic[4] = {};
    // "PK\3\4" opens a zip archive's first local header.
    const bool zip = pread(fd, magic, sizeof magic, 0) == 4 && memcmp(magic, "PK\3\4", 4) == 0;
    close(fd);
    return zip;
}

}  // namespace

// "out/pkg" splits into dir "out" and base "pkg", "/pkg" into "/", and "pkg" into "."; an empty
// base returns an empty descriptor.
UniqueFd temp_file_sweep_and_hold(const std::string& prefix, std::vector<std::string>& removed) {
    removed.clear();
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    UniqueFd held(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.valid() || base.empty()) return UniqueFd();
    // Succeeds only when no other maker holds the directory locked in any mode.
    if (flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
        // closedir closes the descriptor it was given, so it gets a copy and `held` keeps the
        // lock.
        int listed = dup(held.get());
        DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
        if (!d && listed >= 0) close(listed);
        std::vector<std::string> names;
        if (d) {
            while (const dirent* e = readdir(d))
                if (made_by_prefix(base, e->d_name)) names.push_back(e->d_name);
            closedir(d);
        }
        // Names are gathered first and checked and removed once the listing is closed.
        for (const std::string& name : names)
            if (left_by_maker(held.get(), name.c_str()) && unlinkat(held.get(), name.c_str(), 0) == 0)
                removed.push_back(prefix.substr(0, prefix.size() - base.size()) + name);
    }
    // Shared from here on: other makers run beside this one, and none sweeps.
    if (flock(held.get(), LOCK_SH) != 0) return UniqueFd();
    // The caller keeps the shared lock for as long as it holds this descriptor.
    return held;
}
