// Runs the real `download` program with pipes on its three standard streams
// and collects what it writes; records on standard error are parsed strictly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dltest {

// Sole owner of one descriptor, so it cannot be copied; -1 means none, and reset closes the old
// descriptor before it takes the new one.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// `bytes` keeps the record's raw form, framing and CR LF included, so tests can compare it exactly
// against record().
struct Record {
    std::string key, value;
    std::vector<std::string> fields;
    std::string bytes;
};

// FF key FC value {FD field} FE CR LF, back to back; false at the first byte
// that does not belong to such a record.
inline bool parse_records(const std::string& s, std::vector<Record>* out, std::string* why) {
    // Bytes 0xFC and above are framing. The key runs up to FC, each FD opens a new field, and FE
    // ends the record. An FD or FE inside the key, or an FC or FF anywhere after it, is misplaced.
    // On failure, `out` keeps the records already parsed.
    size_t i = 0;
    auto is_frame = [](unsigned char c) { return c >= 0xFC; };
    while (i < s.size()) {
        size_t begin = i;
        if (static_cast<unsigned char>(s[i]) != 0xFF) {
            *why = "no record start at " + std::to_string(i);
            return false;
        }
        ++i;
        Record r;
        std::string* part = &r.key;
        for (;;) {
            if (i >= s.size()) {
                *why = "truncated record at " + std::to_string(begin);
                return false;
            }
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (!is_frame(c)) {
                part->push_back(static_cast<char>(c));
                continue;
            }
            if (c == 0xFC && part == &r.key) {
                part = &r.value;
            } else if (c == 0xFD && part != &r.key) {
                r.fields.emplace_back();
                part = &r.fields.back();
            } else if (c == 0xFE && part != &r.key) {
                break;
            } else {
                *why = "misplaced framing byte at " + std::to_string(i - 1);
                return false;
            }
        }
        // compare() also catches a stream that ends right after FE, because fewer than two bytes
        // remain to match.
        if (s.compare(i, 2, "\r\n") != 0) {
            *why = "no CR LF after record at " + std::to_string(begin);
            return false;
        }
        i += 2;
        // Only the keys result, error and info are accepted.
        if (r.key != "result" && r.key != "error" && r.key != "info") {
            *why = "unknown key " + r.key;
            return false;
        }
        r.bytes = s.substr(begin, i - begin);
        out->push_back(std::move(r));
    }
    return true;
}

// The bytes of one record.
inline std::string record(const std::string& key, const std::string& value,
                          const std::vector<std::string>& fields = {}) {
    // For example, record("result", "0", {"2"}) gives FF result FC 0 FD 2 FE CR LF, the shape
    // parse_records accepts.
    std::string out = "\xFF" + key + "\xFC" + value;
    for (const auto& f : fields) out += "\xFD" + f;
    return out + "\xFE\r\n";
}

// How often `needle` occurs in `hay` at or after `from`.
inline size_t count_of(const std::string& hay, const std::string& needle, size_t from = 0) {
    size_t n = 0;
    // The search restarts one byte past each hit, so overlapping occurrences count separately.
    for (size_t p = hay.find(needle, from); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Two uppercase digits per byte, high nibble first, so "A" becomes "41"; this is the form the
// program takes for path and package arguments.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class DownloadProcess {
public:
    DownloadProcess(const std::string& exe, const std::vector<std::string>& env) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps the unused pipe ends out of the executed program; dup2 onto 0, 1 and 2
        // does not carry that flag, so those three stay open.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
        // argv and envp are built before fork, so the child only duplicates descriptors and calls
        // execve; the program sees only `env`, and exit code 127 means execve failed.
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Having closed the child's ends, the parent holds no write end of the output pipes, so
        // the reader sees end of file once the program exits.
        in_.reset(in[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
        reader_ = std::thread([this] { read_streams(); });
    }
    DownloadProcess(const DownloadProcess&) = delete;
    DownloadProcess& operator=(const DownloadProcess&) = delete;

    // Closing input first lets the program end on end of input; it is killed only after three
    // seconds, and the reader is joined once both pipes have closed.
    ~DownloadProcess() {
        in_.reset();
        if (pid_ > 0 && wait_exit(3000) == kStillRunning) {
            ::kill(pid_, SIGKILL);
            wait_exit(3000);
        }
        if (reader_.joinable()) reader_.join();
    }

    // Writes in a loop to cover partial writes; a failed or empty write ends the send without any
    // report, for example once the program has gone.
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(in_.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void close_input() { in_.reset(); }

    // Waits until `pred` holds for standard error; false on time-out.
    bool wait_err(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000) {
        // The predicate is re-checked each time the reader appends a chunk; it runs with mutex_
        // held, so it must use its argument and never call err().
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return pred(err_text_); });
    }
    // Waits for `n` complete records on standard error.
    bool wait_records(size_t n, int timeout_ms = 10000) {
        return wait_err([n](const std::string& s) {
            size_t ends = 0;
            // Counts FE CR LF terminators rather than parsing, so a malformed stream can still
            // reach `n`; the search resumes past each three-byte match.
            for (size_t p = s.find("\xFE\r\n"); p != std::string::npos; p = s.find("\xFE\r\n", p + 3)) ++ends;
            return ends >= n;
        }, timeout_ms);
    }
    std::string err() {
        std::lock_guard<std::mutex> lock(mutex_);
        return err_text_;
    }
    std::string out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_text_;
    }
    std::vector<Record> records() {
        std::vector<Record> recs;
        std::string why;
        // A parse failure shows up as a trailing record with key "malformed" and the reason as its
        // value, after whatever parsed cleanly.
        if (!parse_records(err(), &recs, &why)) recs.push_back(Record{"malformed", why, {}, ""});
        return recs;
    }

    // Far below any negative signal number, so it cannot be mistaken for an exit status.
    static constexpr int kStillRunning = -1000;
    // The exit status, or a negative signal number, or kStillRunning.
    int wait_exit(int timeout_ms) {
        // Once the child has been reaped, later calls return the cached status at once.
        if (pid_ <= 0) return status_;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            // Polls every 5 ms without blocking, so the timeout holds even if the child never
            // exits.
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                // Everything written before the exit is read before we answer.
                std::unique_lock<std::mutex> lock(mutex_);
                // If this wait times out, the status is returned anyway and the texts may still
                // miss data.
                cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return streams_closed_; });
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return kStillRunning;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void read_streams() {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            // A failed poll, such as one interrupted by a signal, is retried; the timeout of -1
            // blocks until one stream has data or closes.
            if (::poll(fds, 2, -1) < 0) continue;
            for (int k = 0; k < 2; ++k) {
                // POLLHUP and POLLERR count as readable, so the read returns 0 or fails and the
                // stream is dropped; poll skips negative descriptors.
                if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n <= 0) {
                    fds[k].fd = -1;
                    --open;
                } else {
                    (k == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
                }
                // Waiters are woken after every chunk and every close, so wait_err re-checks its
                // predicate promptly.
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after both streams have reached end of file or failed; wait_exit waits for it.
        streams_closed_ = true;
        cv_.notify_all();
    }

    // -1 before fork succeeds and after the child is reaped.
    pid_t pid_ = -1;
    int status_ = kStillRunning;
    Fd in_, out_, err_;
    std::thread reader_;
    // mutex_ guards out_text_, err_text_ and streams_closed_, which the reader thread and the test
    // thread share.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_text_, err_text_;
    bool streams_closed_ = false;
};

// A scratch directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place and creates the directory with owner-only
        // access.
        char tmpl[] = "/tmp/download_test_XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Copies `file` in under its own name (or `name`); returns the new path.
    std::string add(const std::string& file, const std::string& name = "") {
        // An existing file of that name is overwritten.
        std::filesystem::path to = path_ / (name.empty() ? std::filesystem::path(file).filename().string() : name);
        std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace dltest
