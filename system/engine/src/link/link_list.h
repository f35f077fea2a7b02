// The list of links, and the lookups of a link: by its port on the loop
// thread, and from any thread by its port, by its host UDP port, and a
// download thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct SerialLink;

// Loop thread: a link enters the list once made and leaves it once closed.
void ethos_link_list_add(SerialLink* link);
void ethos_link_list_remove(SerialLink* link);
// Loop thread: the links in order of creation, their count, and the link of
// `connectionId` or none.
const std::vector<SerialLink*>& ethos_links();
size_t ethos_link_count();
SerialLink* ethos_link_find(uint32_t connectionId);

// Any thread: `visit` runs on the link of `connectionId` under the list's
// lock (the link stays in the list meanwhile); false when there is none.
bool ethos_link_visit(uint32_t connectionId, const std::function<void(SerialLink&)>& visit);
// Any thread: a datagram to the host UDP port of a link went into the stack.
void ethos_link_raise_received(uint16_t hostPort);

// The download thread's own link on that thread, none on every other; set
// by the thread for its life.
SerialLink* ethos_thread_link();
void ethos_set_thread_link(SerialLink* link);
