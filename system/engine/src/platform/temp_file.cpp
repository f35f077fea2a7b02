#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fd_io.h"

std::string temp_dir_path() {
    const char* env = getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return dir;
}

int temp_file_open_anonymous(const std::string& dir, const char* prefix) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a named file that is unlinked at once.
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    unlink(name.data());
    return fd;
}

UniqueFd temp_file_create_named(const std::string& prefix, std::string& path) {
    std::string pattern = prefix + "XXXXXX";
    UniqueFd fd(mkostemp(&pattern[0], O_CLOEXEC));
    if (fd.valid()) path = pattern;
    return fd;
}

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
