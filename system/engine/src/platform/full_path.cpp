/*
 * Builds absolute paths by joining relative ones to the working directory, then folding away ".",
 * ".." and repeated slashes by text alone. resolve_full_path adds a 260-byte limit for caller
 * buffers, and only at the end checks with stat that the result exists.
 */
#include "platform/full_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string normalise(const std::string& absolute) {
    std::vector<std::string> parts;
    size_t i = 0;
    // The loop runs up to size() inclusive so the last component, after the final slash, is taken
    // too. Empty parts from "//" or a trailing slash are dropped.
    while (i <= absolute.size()) {
        size_t j = absolute.find('/', i);
        if (j == std::string::npos) j = absolute.size();
        std::string part = absolute.substr(i, j - i);
        if (part == "..") {
            // A ".." at the root stays at the root: "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace

std::string working_directory() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

bool full_path_lexical(const std::string& path, std::string& out, size_t capacity) {
    if (path.empty()) return false;
    std::string joined = path;
    if (path[0] != '/') {
        std::string cwd = working_directory();
        if (cwd.empty()) return false;
        joined = cwd + "/" + path;
    }
    std::string result = normalise(joined);
    if (result.size() + 1 > capacity) return false;
    out = result;
    return true;
}

char* resolve_full_path(const char* path, char* buffer) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    std::string abs;
    // A null buffer means no limit beyond size_t.
    if (!full_path_lexical(path, abs, buffer ? 260 : static_cast<size_t>(-1))) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char* out = buffer;
    if (!out) {
        out = static_cast<char*>(malloc(abs.size() + 1));
        if (!out) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    memcpy(out, abs.c_str(), abs.size() + 1);
    struct stat st;
    if (stat(out, &st) != 0) {
        errno = ENOENT;
        // Only a buffer allocated here is freed.
        if (!buffer) free(out);
        return nullptr;
    }
    return out;
}
