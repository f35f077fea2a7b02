// What every fuzz target shares: a check that fails the run the way a crash
// does, inputs split into pieces, memory files, private directories, and the
// count of open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

// A broken invariant ends the process like a sanitizer report: libFuzzer keeps
// the input, the replay test fails.
#define FUZZ_CHECK(cond)                                                                          \
    do {                                                                                          \
        if (!(cond)) fuzz::fail(__FILE__, __LINE__, #cond);                                       \
    } while (0)

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fuzz {

// The process's standard error as it was at the start: reports go there
// while a target points descriptor 2 elsewhere. Under libFuzzer's
// -close_fd_mask=2 it is already the null device and libFuzzer has sent the
// sanitizers' reports to its own copy; a failed check then leaves only the
// input, which scripts/fuzz replays to show the report.
inline int report_fd() {
    static const int fd = [] {
        int saved = fcntl(2, F_DUPFD_CLOEXEC, 100);
        struct stat st {}, null {};
        bool silenced = fstat(saved, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
                        st.st_rdev == null.st_rdev;
        if (!silenced && __sanitizer_set_report_fd)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
        return saved;
    }();
    return fd;
}

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    dprintf(report_fd(), "fuzz check failed at %s:%d: %s\n", file, line, what);
    abort();
}

// The pieces of an input cut at every `separator`; a structured input keeps
// its parts apart this way and stays readable as text.
inline std::vector<std::string_view> split(const uint8_t* data, size_t size, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0;;) {
        size_t next = all.find(separator, at);
        if (next == std::string_view::npos) {
            pieces.push_back(all.substr(at));
            return pieces;
        }
        pieces.push_back(all.substr(at, next - at));
        at = next + separator.size();
    }
}

// A file without a name holding `bytes`, its position at 0.
inline UniqueFd memory_file(std::string_view bytes) {
    UniqueFd fd(memfd_create("fuzz", MFD_CLOEXEC));
    if (!fd.valid()) fail(__FILE__, __LINE__, "memfd_create");
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail(__FILE__, __LINE__, "write to a memory file");
        done += static_cast<size_t>(n);
    }
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The whole file behind `fd`, whatever its position.
inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
}

inline bool write_file(const std::string& path, std::string_view bytes) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    return write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

inline std::string read_file(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? read_all(fd.get()) : std::string();
}

// Open descriptors of the process: a target leaves as many as it found.
inline size_t open_descriptors() {
    report_fd();  // opened once, before the first count
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the listing's own
}

// The file positions of every open descriptor, put back when the scope
// ends: a tool told to read a descriptor number moves the position that it
// shares with its owner, and an input may name any number, libFuzzer's own
// output included.
class KeepPositions {
public:
    KeepPositions() {
        if (DIR* d = opendir("/proc/self/fd")) {
            const int listing = dirfd(d);
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const int fd = atoi(e->d_name);
                const off_t at = fd == listing ? -1 : lseek(fd, 0, SEEK_CUR);
                if (at >= 0) saved_.push_back({fd, at});
            }
            closedir(d);
        }
    }
    ~KeepPositions() {
        for (const auto& [fd, at] : saved_) lseek(fd, at, SEEK_SET);
    }
    KeepPositions(const KeepPositions&) = delete;
    KeepPositions& operator=(const KeepPositions&) = delete;

private:
    std::vector<std::pair<int, off_t>> saved_;
};

// Names in directory `path` (no "." or "..").
inline std::set<std::string> entries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

inline void remove_tree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A fresh directory below the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvo_fuzz_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) fail(__FILE__, __LINE__, "mkdtemp");
        path_ = name.data();
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Descriptor 1 or 2 pointed at a memory file for a scope; what went there is
// read back with text().
class Captured {
public:
    explicit Captured(int target) : target_(target), file_(memfd_create("captured", MFD_CLOEXEC)) {
        report_fd();
        fflush(target == 1 ? stdout : stderr);
        saved_.reset(dup(target));
        dup2(file_.get(), target);
    }
    ~Captured() { restore(); }
    std::string text() {
        fflush(target_ == 1 ? stdout : stderr);
        return read_all(file_.get());
    }
    void restore() {
        if (!saved_.valid()) return;
        fflush(target_ == 1 ? stdout : stderr);
        dup2(saved_.get(), target_);
        saved_.reset();
    }

private:
    int target_;
    UniqueFd file_;
    UniqueFd saved_;
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
