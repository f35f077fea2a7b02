// A link's download thread: started once the hello exchange is done, it runs
// the device's download script (the flashing client) against the device's
// link-local address ("udp:" and the address) with the port's kind, and
// posts its end to the loop, which joins it. An acked
// link lends it the port's reading for its life (thread_reader.h).
#pragma once

struct SerialLink;

// Loop thread: the thread started for the link's current device address;
// when no thread can be made the download ends at once as a failure.
void download_thread_start(SerialLink& link);

// Loop thread, once the thread has posted its end: joined, and the port's
// reading taken back.
void download_thread_join(SerialLink& link);
