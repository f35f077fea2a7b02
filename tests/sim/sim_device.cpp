/*
 * Simulates one boot-ROM device behind a pseudo-terminal. open() creates the terminal and
 * publishes a JSON port file; main's poll loop then drives the device through on_tick, on_readable
 * and on_writable. Bytes from the host go through handle_bytes, which hands download-window data
 * to the command device, spots wake and PROD sequences at frame boundaries and decodes the rest
 * into frames for on_frame. Fastboot packets pass through the sequence tracker and command device
 * in handle_fastboot, replies queue in out_ and drain under the output rate limit, and faults and
 * events are applied and recorded along the way.
 */
#include "sim_device.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim {

namespace {
constexpr uint16_t kFastbootPort = 5554;
const uint8_t kWakeBytes[5] = {0x55, 0x55, 0x55, 0x55, 0x7E};
// The host writes a window without pauses; wake bytes after a quiet line are
// a new host (the old one stopped mid-window), not window data.
constexpr auto kQuietBeforeWake = std::chrono::milliseconds(500);
bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
}  // namespace

// The hardware address has three fixed bytes, then the low byte of the process id, then the index
// in two bytes; index 258, for example, ends in 0x01, 0x02. ll_ is the link-local address derived
// from it.
SimDevice::SimDevice(const Config& cfg, int index)
    : cfg_(cfg),
      index_(index),
      cmd_(cfg, index, record_),
      seq_(cfg.packet_size),
      in_rate_(cfg.line_rate),
      out_rate_(cfg.line_rate),
      fault_used_(cfg.faults.size()) {
    unsigned pid = unsigned(getpid());
    mac_ = Mac{0x02, 0x6B, 0x64, uint8_t(pid), uint8_t(index >> 8), uint8_t(index)};
    ll_ = link_local_of(mac_);
}

// --quiet silences these messages, and anything longer than the 512-byte buffer is cut off by
// vsnprintf.
void SimDevice::log(const char* fmt, ...) const {
    if (cfg_.quiet) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "devsim[%d]: %s\n", index_, buf);
}

// Returns false with a message on stderr. The port file is published only after the terminal is
// fully set up.
bool SimDevice::open() {
    UniqueFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (!m || grantpt(m.get()) != 0 || unlockpt(m.get()) != 0 || ptsname_r(m.get(), name, sizeof name) != 0) {
        fprintf(stderr, "kelvo-devsim: cannot create a pseudo-terminal: %s\n", strerror(errno));
        return false;
    }
    // Held open so the master never reads EIO while the host has the port closed.
    UniqueFd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios t{};
    if (!s || tcgetattr(s.get(), &t) != 0) {
        fprintf(stderr, "kelvo-devsim: cannot open %s: %s\n", name, strerror(errno));
        return false;
    }
    // The slave is set raw at 115200 baud, so the line discipline passes framing bytes unchanged
    // and echoes nothing.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(s.get(), TCSANOW, &t);
    // Only the master is made non-blocking, since all reads and writes on it come from the poll
    // loop.
    fcntl(m.get(), F_SETFL, fcntl(m.get(), F_GETFL) | O_NONBLOCK);
    master_ = std::move(m);
    slave_ = std::move(s);
    path_ = name;

    std::string location = cfg_.location + "." + std::to_string(index_);
    Json::Value port;
    port["path"] = path_;
    port["vendorId"] = cfg_.vid;
    port["productId"] = cfg_.pid;
    port["description"] = cfg_.description;
    port["displayName"] = cfg_.description + " (" + path_ + ")";
    port["locationInfo"] = location;
    Json::StreamWriterBuilder b;
    std::string text = Json::writeString(b, port) + "\n";
    // The file name carries the process id and the index, so several simulators can use one ports
    // directory without clashing names.
    std::string stem = cfg_.ports_dir + "/devsim-" + std::to_string(getpid()) + "-" + std::to_string(index_);
    std::string tmp = stem + ".tmp";
    // Renamed into place so a watcher never reads half a file.
    if (!write_file(tmp, text.data(), text.size()) || rename(tmp.c_str(), (stem + ".json").c_str()) != 0) {
        fprintf(stderr, "kelvo-devsim: cannot publish %s.json: %s\n", stem.c_str(), strerror(errno));
        return false;
    }
    port_file_ = stem + ".json";
    Json::Value line;
    line["kind"] = "device";
    line["path"] = path_;
    line["location"] = location;
    line["address"] = ip6_text(ll_);
    // The first record line ties this device's index to its terminal path and address.
    record_.add(line);
    log("%s at %s, %s", path_.c_str(), location.c_str(), ip6_text(ll_).c_str());
    return true;
}

// The stored name is cleared, so a second call does nothing.
void SimDevice::unpublish() {
    if (!port_file_.empty()) unlink(port_file_.c_str());
    port_file_.clear();
}

// A throttled line moves its bytes in pieces of about a millisecond of line
// time: a read or write waits until the bucket holds a piece (or what is left
// to write), not until it holds a byte.
bool SimDevice::wants_read() { return !gone_ && in_rate_.piece_ready(); }
bool SimDevice::wants_write() {
    // The device asks to write only while queued bytes remain and the output bucket allows a piece
    // of them.
    return !gone_ && out_pos_ < out_.size() && out_rate_.piece_ready(out_.size() - out_pos_);
}

// Returns the earliest of these: the keepalive or end-of-silence time while running, the pending
// say time, when the next throttled piece may pass in either direction, and a close check. The
// result is clamped between now and now + 200 ms.
SimDevice::Clock::time_point SimDevice::next_wake() {
    auto now = Clock::now();
    auto t = now + std::chrono::milliseconds(200);
    if (gone_) return t;
    auto take = [&](Clock::time_point v) { t = std::min(t, std::max(v, now)); };
    if (running_ && !done_) take(silent() ? silent_until_ : next_keepalive_);
    if (say_pending_) take(say_at_);
    // A throttled line waits for its piece's time; a line that may pass a
    // piece now waits for the terminal in the poll (no time-out of 0, which
    // would spin while the host sends nothing).
    auto take_throttle = [&](Clock::time_point v) { if (v > now) take(v); };
    if (out_pos_ < out_.size()) take_throttle(out_rate_.piece_at(out_.size() - out_pos_));
    if (in_rate_.limited()) take_throttle(in_rate_.piece_at());
    // While a reboot close is pending, an empty queue brings the loop back within 20 ms, so the
    // 200 ms close deadline in on_tick is set and checked promptly.
    if (close_after_flush_) take(now + std::chrono::milliseconds(out_.empty() ? 20 : 200));
    return t;
}

void SimDevice::on_readable() {
    uint8_t buf[4096];
    // Reads no more than the input bucket allows right now, capped by the 4 KiB buffer.
    size_t want = std::min(sizeof buf, in_rate_.allowance());
    if (want == 0 || gone_) return;
    ssize_t n = read(master_.get(), buf, want);
    if (n <= 0) return;
    int left = 0;
    // On a throttled line FIONREAD tells the limiter whether more input is already waiting.
    in_rate_.consume(size_t(n), in_rate_.limited() && ioctl(master_.get(), FIONREAD, &left) == 0 && left > 0);
    auto now = Clock::now();
    // Example: a read starting 55 55 55 55 7E while 1000 window bytes are still expected, and 600
    // ms after the previous read, abandons the window. The same bytes arriving mid-stream count as
    // image data.
    bool after_quiet = now - last_read_ >= kQuietBeforeWake;
    last_read_ = now;
    if (raw_remaining_ > 0 && after_quiet && size_t(n) >= sizeof kWakeBytes &&
        memcmp(buf, kWakeBytes, sizeof kWakeBytes) == 0)
        restart_receive("wake");
    // After a restart raw_remaining_ is 0, so these same bytes go through the normal wake
    // detection in handle_bytes.
    handle_bytes(buf, size_t(n));
}

void SimDevice::on_writable() {
    if (gone_ || out_pos_ >= out_.size()) return;
    // Writes at most the output allowance. After a partial write, out_pos_ marks where the
    // terminal stopped taking bytes.
    size_t n = std::min(out_.size() - out_pos_, out_rate_.allowance());
    if (n == 0) return;
    ssize_t w = write(master_.get(), out_.data() + out_pos_, n);
    if (w <= 0) return;
    out_pos_ += size_t(w);
    out_rate_.consume(size_t(w), out_pos_ < out_.size());
    // The queue is cleared once fully written, so out_.empty() means nothing is pending, which
    // finished() and on_tick rely on.
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
}

void SimDevice::on_tick() {
    if (gone_) return;
    auto now = Clock::now();
    // Keepalives go out every 200 ms from the first hello until the script ends, and pause while a
    // silent fault lasts.
    if (running_ && !done_ && !silent() && now >= next_keepalive_) {
        // The host takes more than 3 s of silence for a dead device.
        send_frame({0x00}, FRAME_KEEPALIVE);
        next_keepalive_ = now + std::chrono::milliseconds(200);
    }
    // The say line goes out once per device and is cleared before sending.
    if (say_pending_ && now >= say_at_) {
        say_pending_ = false;
        send_frame(std::vector<uint8_t>(cfg_.say_text.begin(), cfg_.say_text.end()), FRAME_TEXT);
        Json::Value line;
        line["kind"] = "said";
        line["text"] = cfg_.say_text;
        record_.add(line);
    }
    // After a reboot the port closes in two steps. Once the queue drains a 200 ms deadline is set,
    // and when that passes both terminal ends close and the device is marked gone.
    if (close_after_flush_ && out_.empty()) {
        if (close_at_ == Clock::time_point{}) {
            close_at_ = now + std::chrono::milliseconds(200);
        } else if (now >= close_at_) {
            master_.reset();
            slave_.reset();
            gone_ = true;
            close_after_flush_ = false;
            log("rebooted: port removed");
        }
    }
}

// A device counts as finished only when nothing is left to send and no close is pending, so
// --exit-when-done does not cut off its last reply.
bool SimDevice::finished() const {
    return (gone_ || done_) && !close_after_flush_ && out_.empty();
}

// Queues unframed bytes; the production answer is sent this way.
void SimDevice::send_raw(const uint8_t* b, size_t n) {
    if (gone_) return;
    out_.insert(out_.end(), b, b + n);
}

void SimDevice::send_frame(const std::vector<uint8_t>& payload, uint8_t type) {
    if (gone_) return;
    auto f = encode_frame(payload, type);
    out_.insert(out_.end(), f.begin(), f.end());
}

// Unlike a reboot, which flushes its replies first, vanishing closes the terminal at once and
// drops unsent output. Setting done_ makes the device count as finished.
void SimDevice::vanish(const char* why) {
    Json::Value line;
    line["kind"] = "vanish";
    line["reason"] = why;
    line["downloaded"] = Json::UInt64(cmd_.download_bytes());
    record_.add(line);
    log("vanishing: %s", why);
    unpublish();
    master_.reset();
    slave_.reset();
    out_.clear();
    out_pos_ = 0;
    gone_ = true;
    done_ = true;
}

// Each silent fault fires at most once per device. With at_start it matches faults that have no
// command, at the first hello; otherwise it matches faults whose command is a prefix of the
// command. Example: silent:300:getvar makes the first command starting with "getvar" go unanswered
// and starts 300 ms of silence.
bool SimDevice::check_silence(const std::string& command, bool at_start) {
    for (size_t i = 0; i < cfg_.faults.size(); ++i) {
        const Fault& f = cfg_.faults[i];
        if (f.kind != FaultKind::Silent || fault_used_[i] || (f.device >= 0 && f.device != index_)) continue;
        bool hit = at_start ? f.command.empty() : (!f.command.empty() && starts(command, f.command));
        if (!hit) continue;
        fault_used_[i] = true;
        silent_until_ = Clock::now() + std::chrono::milliseconds(f.n);
        Json::Value line;
        line["kind"] = "silent";
        line["ms"] = Json::UInt64(f.n);
        record_.add(line);
        return true;
    }
    return false;
}

// Another device answers on the line in this one's place: a hello with
// another hardware address, and the command that came is never answered (the
// old address is no longer this device's).
bool SimDevice::check_other_mac(const std::string& command) {
    for (size_t i = 0; i < cfg_.faults.size(); ++i) {
        const Fault& f = cfg_.faults[i];
        if (f.kind != FaultKind::OtherMac || fault_used_[i] || (f.device >= 0 && f.device != index_) ||
            !starts(command, f.command))
            continue;
        fault_used_[i] = true;
        // Flipping the top bit of the fourth byte gives a new hardware and link-local address.
        // Frames still sent to the old address then fail on_ethernet's destination check.
        mac_[3] ^= 0x80;
        ll_ = link_local_of(mac_);
        restart_receive("another device");
        send_frame(std::vector<uint8_t>(mac_.begin(), mac_.end()), FRAME_HELLO);
        Json::Value line;
        line["kind"] = "other-mac";
        line["address"] = ip6_text(ll_);
        record_.add(line);
        log("another device answers: %s", ip6_text(ll_).c_str());
        return true;
    }
    return false;
}

void SimDevice::handle_bytes(const uint8_t* b, size_t n) {
    auto sink = [this](uint8_t type, const std::vector<uint8_t>& p) { on_frame(type, p); };
    // The loop stops as soon as the device vanishes partway through a buffer.
    for (size_t i = 0; i < n && !gone_;) {
        // During a window, bytes up to the window's remaining size are raw image data for the
        // command device. Anything after that in the same buffer is parsed as frames again.
        if (raw_remaining_ > 0) {
            size_t chunk = size_t(std::min<uint64_t>(raw_remaining_, n - i));
            cmd_.on_window_data(b + i, chunk);
            raw_remaining_ -= chunk;
            i += chunk;
            // Vanish is checked after each window chunk, so the device can disappear in the middle
            // of a window once the byte count reaches n.
            for (const Fault& f : cfg_.faults)
                if (f.kind == FaultKind::Vanish && (f.device < 0 || f.device == index_) &&
                    cmd_.download_bytes() >= f.n)
                    return vanish("download bytes reached");
            continue;
        }
        uint8_t c = b[i++];
        if (c == 0x55) {
            // Inside a frame 0x55 is payload, so a frame ending in four of
            // them is no wake; the run counts only from a frame boundary.
            if (wake_run_ > 0 || decoder_.at_boundary()) ++wake_run_;
        } else if (c == 0x7E && wake_run_ >= 4) {
            // Four or more 0x55 followed by 0x7E always opens a new frame in the decoder. The
            // device only answers and restarts receiving before its script has ended and outside a
            // silence.
            wake_run_ = 0;
            decoder_.open_frame();
            // Once its script has ended the device no longer answers, or it
            // would be programmed again.
            if (!done_ && !silent()) {
                restart_receive("wake");
                send_frame({'U', 'U', 'U', 'U'}, FRAME_DATA);
                Json::Value line;
                line["kind"] = "wake";
                record_.add(line);
            }
            continue;
        } else {
            wake_run_ = 0;
        }
        // "PROD", unframed, from a frame boundary like the wake bytes: a
        // port that last saw wake bytes is just past a flag.
        static const char kProd[] = "PROD";
        // prod_pos_ counts how much of "PROD" has matched so far, and a match can only begin at a
        // frame boundary. The first three letters still reach the decoder; on the fourth the
        // decoder is reset, so the partial frame does not linger.
        if (c == uint8_t(kProd[prod_pos_]) && (prod_pos_ > 0 || decoder_.at_boundary())) {
            if (++prod_pos_ == 4) {
                prod_pos_ = 0;
                decoder_.reset();
                send_raw(reinterpret_cast<const uint8_t*>(cfg_.prod_answer.data()), cfg_.prod_answer.size());
                Json::Value line;
                line["kind"] = "production";
                line["answer"] = cfg_.prod_answer;
                record_.add(line);
                continue;
            }
        } else {
            // A mismatching byte restarts the match, counting itself as the first letter when it
            // is a P at a boundary.
            prod_pos_ = c == 'P' && decoder_.at_boundary() ? 1 : 0;
        }
        decoder_.feed(c, sink);
    }
}

// A boot ROM starts receiving afresh on a wake or a hello: what a stopped
// host left unfinished (a window, a data phase, a command, unread replies)
// would otherwise swallow the new host's frames.
void SimDevice::restart_receive(const char* why) {
    // Byte-level state is reset only when a window was open. The record line is written only when
    // a window was open or cmd_.restart_receive() returned true.
    uint64_t window = raw_remaining_;
    raw_remaining_ = 0;
    if (window > 0) {
        decoder_.reset();
        wake_run_ = 0;
        prod_pos_ = 0;
    }
    if (!cmd_.restart_receive() && window == 0) return;
    Json::Value line;
    line["kind"] = "restart";
    line["reason"] = why;
    line["window"] = Json::UInt64(window);
    record_.add(line);
    log("receive restarted on a %s", why);
}

void SimDevice::on_frame(uint8_t type, const std::vector<uint8_t>& p) {
    switch (type) {
    case FRAME_DATA: on_ethernet(p); break;
    case FRAME_TEXT: on_text(p); break;
    case FRAME_HELLO:
        // Hellos of the wrong size or during silence are ignored. A hello after the script ended
        // is still answered but restarts nothing, and only the first hello starts keepalives, the
        // say timer and any start-of-script silence.
        if (p.size() != 6 || silent()) break;
        memcpy(host_mac_.data(), p.data(), 6);
        if (!done_) restart_receive("hello");
        send_frame(std::vector<uint8_t>(mac_.begin(), mac_.end()), FRAME_HELLO_REPLY);
        if (!running_ && !done_) {
            running_ = true;
            next_keepalive_ = Clock::now();
            if (!cfg_.say_text.empty()) {
                say_pending_ = true;
                say_at_ = Clock::now() + std::chrono::milliseconds(cfg_.say_after_ms);
            }
            Json::Value line;
            line["kind"] = "hello";
            record_.add(line);
            check_silence("", true);
        }
        break;
    case FRAME_HELLO_REPLY:
        if (p.size() == 6) memcpy(host_mac_.data(), p.data(), 6);
        break;
    default: break;
    }
}

// Neighbour solicitations for this address are answered directly. Anything else must be UDP to
// this device's link-local address on port 5554, and a bad checksum is recorded and dropped
// without a reply.
void SimDevice::on_ethernet(const std::vector<uint8_t>& f) {
    if (silent()) return;
    auto na = answer_neighbour_solicitation(f.data(), f.size(), mac_, ll_);
    if (!na.empty()) {
        send_frame(na, FRAME_DATA);
        return;
    }
    UdpDatagram d;
    if (!parse_udp(f.data(), f.size(), d) || d.dst != ll_ || d.dst_port != kFastbootPort) return;
    if (!d.checksum_ok) {
        Json::Value line;
        line["kind"] = "bad-checksum";
        record_.add(line);
        return;
    }
    FbPacket in;
    if (!parse_fb_packet(d.payload.data(), d.payload.size(), in)) return;
    handle_fastboot(in, "udp", &d);
}

void SimDevice::on_text(const std::vector<uint8_t>& p) {
    if (silent()) return;
    FbPacket in;
    if (!parse_fb_packet(p.data(), p.size(), in)) return;
    static const char kReq[] = "data-request:";
    // A 25-byte text frame whose bytes after the first four are "data-request:" plus 8 hex digits
    // opens a raw window. For example, "00001000" makes the next 4096 bytes image data. The
    // sequence tracker is resynchronised to that packet's sequence number.
    if (p.size() == 4 + 13 + 8 && memcmp(p.data() + 4, kReq, 13) == 0) {
        std::string digits(p.begin() + 17, p.end());
        uint64_t n = strtoull(digits.c_str(), nullptr, 16);
        Json::Value line;
        line["kind"] = "window";
        line["seq"] = in.seq;
        line["flags"] = in.flags;
        line["size"] = Json::UInt64(n);
        record_.add(line);
        seq_.resync(in.seq);
        raw_remaining_ = n;
        return;
    }
    in.flags |= FB_NO_ACK;  // a text frame is never acknowledged
    handle_fastboot(in, "text", nullptr);
}

void SimDevice::handle_fastboot(const FbPacket& in, const char* carrier, const UdpDatagram* udp) {
    // A command is a non-empty data packet outside a data phase. Silent and other-mac faults are
    // checked only for such a command, and only when it carries the expected sequence number.
    bool is_command = in.id == FB_DATA && !in.payload.empty() && !cmd_.in_data_phase();
    std::string text = is_command ? std::string(in.payload.begin(), in.payload.end()) : "";
    if (is_command && in.seq == seq_.expected() && check_silence(text, false)) return;
    if (is_command && in.seq == seq_.expected() && check_other_mac(text)) return;

    // seq_.handle gets cmd_.on_data as the callback that builds replies. Its outcome says whether
    // there is a reply, whether the packet was executed or ignored, and whether it was a
    // retransmission.
    FbOutcome o = seq_.handle(in, [this](const FbPacket& r) { return cmd_.on_data(r); });
    Json::Value line;
    line["kind"] = "packet";
    line["carrier"] = carrier;
    line["id"] = in.id;
    line["flags"] = in.flags;
    line["seq"] = in.seq;
    line["length"] = Json::UInt64(in.payload.size());
    line["retransmission"] = o.retransmission;
    if (o.ignored) line["ignored"] = true;
    if (is_command) line["command"] = text;
    record_.add(line);

    // Only UDP packets get replies. Text-frame packets are handled without an answer.
    if (o.reply && udp) {
        FbPacket r = o.packet;
        // A bad-seq fault shifts the reply's sequence number by 1000, wrapping at 16 bits, so 7
        // becomes 1007.
        if (o.executed && cmd_.take_bad_seq()) r.seq = uint16_t(r.seq + 1000);
        // Only short, final, first-time text replies are recorded, which keeps data chunks and
        // resent replies out of the log.
        if (r.id == FB_DATA && !r.payload.empty() && !(r.flags & FB_CONTINUATION) && r.payload.size() <= 64 &&
            !o.retransmission) {
            Json::Value reply;
            reply["kind"] = "reply";
            reply["seq"] = r.seq;
            reply["text"] = std::string(r.payload.begin(), r.payload.end());
            record_.add(reply);
        }
        send_udp(*udp, r);
    }
    for (uint8_t pct : cmd_.take_progress()) send_frame({pct}, FRAME_PROGRESS);
    // The final download_bytes() > 0 test keeps vanish:0 from firing before any download has
    // begun.
    for (const Fault& f : cfg_.faults)
        if (f.kind == FaultKind::Vanish && (f.device < 0 || f.device == index_) && cmd_.download_bytes() >= f.n &&
            cmd_.download_bytes() > 0)
            return vanish("download bytes reached");
    check_end();
}

void SimDevice::send_udp(const UdpDatagram& req, const FbPacket& reply) {
    auto payload = encode_fb_packet(reply);
    auto frame = build_udp(mac_, req.src_mac, ll_, req.src, kFastbootPort, req.src_port, payload.data(),
                           payload.size());
    ++udp_frames_sent_;
    // udp_frames_sent_ counts every reply frame. drop:3 drops only the third frame, while
    // drop-every:3 drops the 3rd, 6th, 9th and so on. Several faults can hit the same frame, and a
    // drop ends the loop.
    for (const Fault& f : cfg_.faults) {
        if ((f.kind != FaultKind::Drop && f.kind != FaultKind::Corrupt) || (f.device >= 0 && f.device != index_))
            continue;
        bool hit = f.every ? udp_frames_sent_ % f.n == 0 : udp_frames_sent_ == f.n;
        if (!hit) continue;
        Json::Value line;
        line["kind"] = f.kind == FaultKind::Drop ? "dropped" : "corrupted";
        line["frame"] = Json::UInt64(udp_frames_sent_);
        line["seq"] = reply.seq;
        record_.add(line);
        if (f.kind == FaultKind::Drop) return;
        frame.back() ^= 0x5A;  // breaks the UDP checksum
    }
    send_frame(frame, FRAME_DATA);
}

// The end is recorded once. A reboot also removes the port file and closes the terminal after the
// queued replies flush, whereas a completed device keeps its port open.
void SimDevice::check_end() {
    EndKind e = cmd_.ended();
    if (e == EndKind::None || done_) return;
    done_ = true;
    running_ = false;
    Json::Value line;
    line["kind"] = "end";
    line["how"] = e == EndKind::Reboot ? "reboot" : "complete";
    record_.add(line);
    log("%s", e == EndKind::Reboot ? "reboot" : "complete");
    if (e == EndKind::Reboot) {
        // USB re-enumeration: the port goes away.
        unpublish();
        close_after_flush_ = true;
    }
}

// Writes device-I.jsonl, one image per flash and one file per image the command device kept. The
// method is const, but storage() is reached through a const_cast.
bool SimDevice::write_record(const std::string& dir, std::string& why) const {
    std::string name = "device-" + std::to_string(index_);
    bool ok = true;
    // Every file is tried; the first failure is the one told.
    auto failed = [&](const std::string& file) {
        int err = errno;
        if (ok) why = file + ": " + strerror(err);
        ok = false;
    };
    std::string text;
    for (const auto& l : record_.lines()) text += l + "\n";
    if (!write_file(dir + "/" + name + ".jsonl", text.data(), text.size())) failed(name + ".jsonl");
    auto& storage = const_cast<CommandDevice&>(cmd_).storage();
    for (const auto& f : storage.flashes()) {
        std::string file;
        if (!write_flash_record(dir + "/" + name + ".flash." + f.name(), f, cfg_.sparse_record, &file))
            failed(file.substr(dir.size() + 1));
    }
    for (const auto& kv : cmd_.images()) {
        std::string file = name + "." + kv.first + ".bin";
        if (!write_file(dir + "/" + file, kv.second.data(), kv.second.size())) failed(file);
    }
    return ok;
}

}  // namespace devsim
