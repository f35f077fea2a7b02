// A stand-in engine library for the busy window and the binding checks. It
// logs every call with its text to STANDIN_LOG, and from kelvo_download_init
// sends one event while the call is still running (from another thread, as
// the real engine's loop thread would) and one more after it returned, when
// the test writes a byte into the FIFO named by FAKE_ENGINE_TRIGGER: only the
// test knows when the front end has left its busy window (a timed delay does
// not, on a loaded machine). FAKE_ENGINE_BURST=N makes each init send N
// numbered events inside the call and N more from a thread that races its
// answer ("burst K call I": K counts every event sent, I the inits).
// FAKE_ENGINE_RESULT sets what the JSON calls return. Built without
// kelvo_download_start, so a command that needs it finds it unbound.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "standin_common.h"

using namespace standin;

namespace {

using Callback = void (*)(const char*, void*);
std::mutex g_mutex;
Callback g_cb = nullptr;
void* g_user = nullptr;
unsigned g_sent = 0;   // burst events sent, under g_mutex
unsigned g_inits = 0;  // under g_mutex

void emit(const char* text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_cb) g_cb(text, g_user);
    } catch (...) {
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for one trigger byte, then sends the event; the test keeps a writer
// open, so the open does not block and end of file means the test is gone.
void emit_on_trigger(const std::string& fifo) noexcept {
    try {
        Fd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return;
        char byte;
        ssize_t n;
        do n = ::read(fd.get(), &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) emit("after the call\n");
    } catch (...) {
    }
}

// Numbered under the lock that sends it, so K follows the order of sending.
void emit_burst(unsigned call, int count) noexcept {
    try {
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> lock(g_mutex);
            std::string text = "burst " + std::to_string(g_sent++) + " call " + std::to_string(call) + "\n";
            if (g_cb) g_cb(text.c_str(), g_user);
        }
    } catch (...) {
    }
}

int result() {
    const char* v = std::getenv("FAKE_ENGINE_RESULT");
    return v ? std::atoi(v) : 0;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int kelvo_engine_init() {
    log_line("engine_init");
    return 0;
}

EXPORT int kelvo_engine_exit() {
    log_line("engine_exit");
    return 0;
}

EXPORT void kelvo_engine_register_cb(Callback cb, void* user) {
    log_line(std::string("register_cb ") + (cb ? "1" : "0") + " " + (user ? "1" : "0"));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cb = cb;
    g_user = user;
}

EXPORT void kelvo_engine_unregister_cb() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cb = nullptr;
}

EXPORT int kelvo_download_init(const char* json) {
    try {
        log_line(std::string("download_init [") + json + "]");
        std::thread([] { emit("during the call\n"); }).join();
        if (const char* burst = std::getenv("FAKE_ENGINE_BURST")) {
            int n = std::atoi(burst);
            unsigned call;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                call = g_inits++;
            }
            std::thread(emit_burst, call, n).join();
            std::thread(emit_burst, call, n).detach();
        }
        if (const char* fifo = std::getenv("FAKE_ENGINE_TRIGGER"))
            std::thread(emit_on_trigger, std::string(fifo)).detach();
    } catch (...) {
        return -1;
    }
    return result();
}

EXPORT int kelvo_download_enable_device(const char* json) {
    log_line(std::string("enable_device [") + json + "]");
    return result();
}

// An engine with nothing running closes at once: its closing step is the
// empty document.
EXPORT int kelvo_download_stop() {
    log_line("download_stop");
    emit("null\n");
    return 0;
}
