/*
 * Reads facts of an open file with fstat, and checks existence with stat, which follows symbolic
 * links.
 */
#include "platform/file_info.h"

#include <sys/stat.h>

bool file_facts_of(int fd, FileFacts& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    out.regular = S_ISREG(st.st_mode);
    // The size is converted through int64_t before uint64_t.
    out.size = static_cast<uint64_t>(static_cast<int64_t>(st.st_size));
    out.modified = st.st_mtime;
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
