// The port of an acked link read by its download thread. The thread waits
// for a reply to every packet: while it waits it reads the port itself, so
// a reply wakes that thread alone. While it pauses outside its waits (its
// turn of an upload, an extraction, a thread not scheduled) the loop reads
// the port through a watch that the link timer turns on, so the device is
// heard meanwhile. Either way the bytes go to the link's one dispatch
// (ethos_link_read). A link whose port kind sends unacknowledged data (its
// windows) and a running capture stay with the loop's reading.
#pragma once

struct SerialLink;

// Loop thread, before the download thread starts: the port's reading lent
// to the thread when the link is acked.
void thread_reader_lend(SerialLink& link);

// Loop thread, once the download thread has ended: the reading handed back.
void thread_reader_take_back(SerialLink& link);

// Loop thread, every link timer round of a running link: a download thread
// that has begun no reply wait since the last round and is in none now has
// paused, and the loop reads the port until its next wait. The thread's
// waits cost it nothing more than a lock.
void thread_reader_watch_for_pause(SerialLink& link);
