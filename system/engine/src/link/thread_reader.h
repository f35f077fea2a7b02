// The port of an acked link read by its download thread. The thread waits
// for a reply to every packet: while it waits it reads the port itself, so
// a reply wakes that thread alone. While it pauses outside its waits (its
// turn of an upload, an extraction, a thread not scheduled) the loop reads
// the port through a watch that the link timer turns on, so the device is
// heard meanwhile. Either way the bytes go to the link's one entry, which
// the lend hands over. A link whose port kind sends unacknowledged data (its
// windows) and a running capture stay with the loop's reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <uv.h>

#include "platform/fd_wait.h"
#include "platform/unique_fd.h"

struct SerialLink;

// Who decoded bytes read from a link's port.
enum class ReadBy : uint8_t {
    Loop,            // the loop: the port's reads, or the pause watch of a lent port
    DownloadThread,  // the link's download thread, inside its reply wait
};

// The link's entry for bytes read from its port, whoever read them.
using LinkRead = void (*)(SerialLink& link, const uint8_t* bytes, size_t length, ReadBy by);

// The lent reading of a link's port (a field of the link record): set up on
// the loop thread before the download thread starts, taken down after it
// ended. The port's descriptor copy and the eventfd that a raise from the
// loop (a made-up answer) signals; when the thread has been out of its reply
// waits for a while the loop reads that copy until the thread's next wait:
// `pauseWatch` watches it, the loop's `pausePoll` watches the watch, and the
// link timer turns it on.
struct LentReading {
    bool on = false;
    LinkRead read = nullptr;  // the link's entry, handed over by the lend
    UniqueFd fd;
    UniqueFd wake;
    InputWatch pauseWatch;
    uv_poll_t* pausePoll = nullptr;
    uint64_t waitsSeen = 0;  // loop only: the thread's wait count at the last timer run
    // Who reads the lent port: the thread inside its reply wait, the loop
    // while the watch is on; the decoder goes with the reading. Under `mutex`.
    std::mutex mutex;
    bool threadReads = false;
    bool watchOn = false;
    uint64_t waitsBegun = 0;
    std::atomic<bool> over{false};  // the lent reading ended with a failure: nobody reads
};

// Loop thread, before the download thread starts: the port's reading lent
// to the thread when the link is acked; what either of them reads goes to
// `read`.
void thread_reader_lend(SerialLink& link, LinkRead read);

// Loop thread, once the download thread has ended: the reading handed back.
void thread_reader_take_back(SerialLink& link);

// Loop thread, every link timer round of a running link: a download thread
// that has begun no reply wait since the last round and is in none now has
// paused, and the loop reads the port until its next wait. The thread's
// waits cost it nothing more than a lock.
void thread_reader_watch_for_pause(SerialLink& link);
