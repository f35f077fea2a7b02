// Token bucket that paces one direction of a line to a byte rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace devsim {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    explicit Throttle(uint64_t rate) : rate_(rate), last_(Clock::now()) {
        // A short burst allowance: 5 ms of line time, at least one small frame.
        cap_ = rate ? std::max<double>(double(rate) / 200.0, 16.0) : 0;
        tokens_ = cap_;
        // A piece: about a millisecond of line time (at least 16 bytes, at
        // most the burst), the least a device moves in one read or write
        // when more is waiting, so a busy line costs about a thousand
        // wake-ups a second, not one per few bytes.
        piece_ = rate ? std::min(cap_, std::max<double>(double(rate) / 1000.0, 16.0)) : 0;
        // A busy line's bytes move on while its process waits for a CPU: a
        // late process catches up with them, up to 50 ms of line time.
        busy_cap_ = std::max(cap_, double(rate) / 20.0);
    }
    bool limited() const { return rate_ != 0; }
    // Bytes that may pass now (SIZE_MAX when unthrottled).
    size_t allowance() {
        if (!rate_) return SIZE_MAX;
        refill();
        return tokens_ >= 1.0 ? size_t(tokens_) : 0;
    }
    // `n` bytes passed; `more` when bytes were left waiting (the line stays
    // busy until the next call).
    void consume(size_t n, bool more = false) {
        if (!rate_) return;
        tokens_ -= double(n);
        busy_ = more;
    }
    // Milliseconds until at least one byte may pass.
    int wait_ms() {
        if (!rate_) return -1;
        refill();
        if (tokens_ >= 1.0) return 0;
        double ms = (1.0 - tokens_) * 1000.0 / double(rate_);
        return int(ms) + 1;
    }

    // Whether a piece may pass now, or all of `pending` bytes when fewer
    // wait. Half a piece is enough for a line that was woken anyway (another
    // device of the process, or its own time): the lines of one process then
    // fall into step and share their wake-ups.
    bool piece_ready(size_t pending = SIZE_MAX) {
        if (!rate_) return true;
        refill();
        return tokens_ >= std::min(piece_ / 2, double(pending)) && tokens_ >= 1.0;
    }
    // When a whole piece (or all of `pending` bytes) may pass; a time long
    // past (the clock's zero) when it already may.
    Clock::time_point piece_at(size_t pending = SIZE_MAX) {
        if (!rate_) return Clock::time_point{};
        refill();
        double need = std::max(1.0, std::min(piece_, double(pending))) - tokens_;
        if (need <= 0) return Clock::time_point{};
        return last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(need / double(rate_)));
    }
    double piece() const { return piece_; }

private:
    uint64_t rate_;
    double cap_ = 0, busy_cap_ = 0, tokens_ = 0, piece_ = 0;
    bool busy_ = false;
    Clock::time_point last_;
    void refill() {
        auto now = Clock::now();
        double dt = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(busy_ ? busy_cap_ : cap_, tokens_ + dt * double(rate_));
    }
};

}  // namespace devsim
