/*
 * Checks whether a path is a directory this process may add files to, and makes directories.
 */
#include "platform/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool dir_writable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded here, so errno is set by hand to tell a non-directory apart.
        errno = ENOTDIR;
        return false;
    }
    return access(path.c_str(), W_OK | X_OK) == 0;
}

bool dir_make(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }
