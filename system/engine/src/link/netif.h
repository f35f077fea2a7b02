// The network stack's one network interface, whose medium is the set of
// serial links: the interface the stack sends through (its frames queued to
// the loop thread, which routes each to its link), the delivery of the links'
// frames into the stack, and the network thread that starts the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uv.h>

// Loop thread (the engine's init and exit steps): the queue of frames from
// the stack to the links, and the network thread.
void netif_queue_open(uv_loop_t* loop);
void netif_queue_close();
void netif_thread_start();
void netif_thread_join();
// Returns once the network thread has started the stack: links take the
// interface's hardware address for their hello.
void netif_stack_wait();

// A download thread: its frames from inside its calls into the stack
// (StackCall) go out once each call has returned; set for its life.
void netif_thread_sends_after_stack_calls(bool on);

// Loop thread, or a download thread reading its own port: an Ethernet frame
// for the stack (from a link, or an answer made up in a silent device's place).
void netif_deliver_frame(const uint8_t* frame, size_t length);

// Any thread: the interface's hardware address (zero before the stack has
// started).
void netif_host_mac(uint8_t out[6]);

// The random unicast hardware address drawn at stack start-up.
void netif_random_hwaddr(unsigned seed, uint8_t out[6]);
