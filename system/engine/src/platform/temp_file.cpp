#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

std::string temp_dir_named() {
    const char* env = getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

std::string temp_dir_path() {
    std::string dir = temp_dir_named();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return dir;
}

int temp_file_open_in_memory(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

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
