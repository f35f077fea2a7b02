// The list of links: below both the links' lifecycle and the flow of their
// download threads, which look their link up in it.
#include "link/link_list.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/never_destroyed.h"
#include "link/serial_link.h"

namespace {
// Changed on the loop thread under the lock; download threads look their
// link up under it.
std::mutex g_links_mutex;
std::vector<SerialLink*>& g_links = never_destroyed<std::vector<SerialLink*>>();

// Set on a download thread for its life: the link it runs for.
thread_local SerialLink* t_link = nullptr;
}  // namespace

void ethos_link_list_add(SerialLink* link) {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_links.push_back(link);
}

void ethos_link_list_remove(SerialLink* link) {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    g_links.erase(std::remove(g_links.begin(), g_links.end(), link), g_links.end());
}

const std::vector<SerialLink*>& ethos_links() { return g_links; }

size_t ethos_link_count() { return g_links.size(); }

SerialLink* ethos_link_find(uint32_t connectionId) {
    for (SerialLink* link : g_links)
        if (link->connectionId == connectionId) return link;
    return nullptr;
}

bool ethos_link_visit(uint32_t connectionId, const std::function<void(SerialLink&)>& visit) {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    SerialLink* link = ethos_link_find(connectionId);
    if (link) visit(*link);
    return link != nullptr;
}

void ethos_link_raise_received(uint16_t hostPort) {
    std::lock_guard<std::mutex> lock(g_links_mutex);
    for (SerialLink* link : g_links)
        if (link->hostPort == hostPort) receive_signal_raise(link->received);
}

SerialLink* ethos_thread_link() { return t_link; }
void ethos_set_thread_link(SerialLink* link) { t_link = link; }
