/*
 * Queues flashing steps for each thread and later runs them in order against one transport. The
 * action_add_* functions append a QueuedAction holding the request, a message to print and a
 * callback that judges the outcome. action_run_all performs each request and passes the callback
 * its status and response text. It stops at the first non-zero status, except after an upload. The
 * queue is emptied when the run ends. Data marked ownsData is released with free(), either by its
 * callback or when the queue is cleared.
 */
#include "flash/script/actions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "flash/client_util.h"
#include "flash/requests/data_phases.h"
#include "flash/requests/fastboot.h"

namespace {

// The thread's queue. Data that the queue took over (a copied file name, a
// memory image) is freed with any action discarded before its callback ran.
class ActionQueue {
public:
    ~ActionQueue() { clear(); }
    std::list<QueuedAction>& actions() { return actions_; }
    void clear() {
        // Actions that still own data here are those whose callback never ran or did not free it;
        // they are freed before the list is emptied.
        for (QueuedAction& action : actions_)
            if (action.ownsData) free(action.data);
        actions_.clear();
    }

private:
    std::list<QueuedAction> actions_;
};

thread_local ActionQueue t_queue;

struct QueueEmptier {
    ~QueueEmptier() { t_queue.clear(); }
};

void free_owned_data(QueuedAction& action) {
    // Nulling data and clearing ownsData keeps a later queue clear from freeing the same block a
    // second time.
    if (action.ownsData) free(action.data);
    action.data = nullptr;
    action.ownsData = false;
}

// This rounds down: 1536 bytes shows as 1 KB, and anything under 1024 shows as 0 KB.
uint32_t kib(uint32_t bytes) { return bytes / 1024; }

void print_elapsed(QueuedAction& action) {
    double now = now_seconds();
    fprintf(stderr, "OKAY [%7.3fs]\n", now - action.start);
    // Restarting the clock means a later print for the same action times only what came after this
    // one.
    action.start = now;
}

// Performs the request of one action; 0 or -1.
int64_t perform(Transport& transport, QueuedAction& action, char* reply) {
    switch (action.operation) {
        case ACTION_DOWNLOAD_MEMORY:
            return fastboot_transfer_memory(transport, action.data, action.size);
        case ACTION_COMMAND:
            return fastboot_request_okay(transport, action.command.c_str());
        case ACTION_QUERY:
            return fastboot_request_reply(transport, action.command.c_str(), reply);
        case ACTION_DOWNLOAD_SPARSE:
            return fastboot_transfer_sparse(transport, static_cast<sparse_file*>(action.data));
        case ACTION_DOWNLOAD_FILE:
            return fastboot_transfer_file(transport, action.descriptor, action.size);
        case ACTION_UPLOAD:
            return fastboot_save_upload(transport, static_cast<const char*>(action.data));
        default:
            fatal_error("unknown action: %d", static_cast<int>(action.operation));
    }
}

}  // namespace

QueuedAction& action_add(uint32_t operation, const char* command) {
    // std::list keeps references stable, so the returned action can still be filled in after more
    // actions are added. A null command becomes an empty string.
    t_queue.actions().emplace_back();
    QueuedAction& action = t_queue.actions().back();
    action.operation = operation;
    action.command = command ? command : "";
    action.callback = action_print_outcome;
    return action;
}

void action_add_command(const char* command, const char* message) {
    action_add(ACTION_COMMAND, command).message = message;
}

void action_add_notice(const char* message) { action_add(ACTION_NOTICE, "").message = message; }

void action_add_reboot() {
    QueuedAction& action = action_add(ACTION_COMMAND, "reboot");
    action.message = "Rebooting...";
    action.callback = action_print_newline;
}

void action_add_erase(const char* partition) {
    action_add(ACTION_COMMAND, (std::string("erase:") + partition).c_str()).message =
        std::string("Erasing '") + partition + "'...";
}

void action_add_upload(const char* fileName) {
    QueuedAction& action = action_add(ACTION_UPLOAD, "");
    action.message = std::string("Uploading '") + fileName + "'";
    // The name is copied, so the caller's string need not outlive the queue;
    // action_print_outcome_free releases the copy.
    action.data = strdup_or_fatal(fileName);
    action.ownsData = true;
    action.callback = action_print_outcome_free;
}

void action_add_download_memory(const char* name, void* data, uint32_t size) {
    QueuedAction& action = action_add(ACTION_DOWNLOAD_MEMORY, "");
    action.message = std::string("Downloading '") + name + "'";
    action.data = data;
    action.size = size;
    // The queue takes over the image and releases it with free(), so it must come from the malloc
    // family.
    action.ownsData = true;
    action.callback = action_print_outcome_free;
}

void action_add_variable_query(const char* variable, char* destination, uint32_t capacity) {
    QueuedAction& action = action_add(ACTION_QUERY, (std::string("getvar:") + variable).c_str());
    // action_keep_reply copies the reply here, at most capacity bytes, once the query succeeds.
    action.data = destination;
    action.size = capacity;
    action.callback = action_keep_reply;
}

void action_add_requirement(const char* product, const char* variable, bool invert, uint32_t count,
                            const char** values) {
    if (!values) fatal_error("out of memory");
    QueuedAction& action = action_add(ACTION_QUERY, (std::string("getvar:") + variable).c_str());
    action.message = std::string("Checking ") + variable;
    action.product = product ? product : "";
    // values is only referenced: ownsData stays false, so the queue never frees the array.
    action.data = static_cast<void*>(values);
    action.size = count;
    action.callback = invert ? action_match_rejected : action_match_required;
}

void action_add_download_file(const char* name, int descriptor, uint32_t size) {
    QueuedAction& action = action_add(ACTION_DOWNLOAD_FILE, "");
    action.message = format_text("Sending '%s' (%d KB)", name, static_cast<int>(kib(size)));
    action.descriptor = descriptor;
    action.size = size;
}

void action_add_sparse_piece(const char* partition, sparse_file* file, uint32_t size, size_t current,
                             size_t total) {
    QueuedAction& send = action_add(ACTION_DOWNLOAD_SPARSE, "");
    send.message = format_text("Sending sparse '%s' %zu/%zu (%d KB)...", partition, current, total,
                               static_cast<int>(kib(size)));
    send.data = file;
    // Each piece queues a send followed by its flash command, so a failed send stops the run
    // before that piece is written.
    action_add(ACTION_COMMAND, (std::string("flash:") + partition).c_str()).message =
        format_text("Writing '%s' %zu/%zu...", partition, current, total);
}

int64_t action_run_all(Transport& transport) {
    QueueEmptier emptier;  // also when a fatal error unwinds the run
    int32_t status = 0;
    for (QueuedAction& action : t_queue.actions()) {
        action.start = now_seconds();
        if (!action.message.empty()) fprintf(stderr, "%s\n", action.message.c_str());
        // Notices only print their message; they perform no request and run no callback.
        if (action.operation == ACTION_NOTICE) continue;
        // Zeroed for each action, so a query's reply never carries text from an earlier action.
        char reply[kFastbootResponseSize] = {};
        // Any non-zero request result is folded to -1.
        int32_t result = perform(transport, action, reply) == 0 ? 0 : -1;
        std::string error;
        const char* response = "";
        if (result != 0) {
            // On failure the callback gets the fastboot layer's last error text. A successful
            // query passes its reply, and anything else passes an empty string.
            error = fastboot_last_error();
            response = error.c_str();
        } else if (action.operation == ACTION_QUERY) {
            response = reply;
        }
        ActionStatusCallback callback = action.callback ? action.callback : action_print_outcome;
        status = callback(action, result, response);
        // A failed upload does not stop the run, but any other non-zero status does. The value
        // returned is the last callback's status, or 0 for an empty queue.
        if (status != 0 && action.operation != ACTION_UPLOAD) break;
    }
    return status;
}

void action_queue_clear() { t_queue.clear(); }

size_t action_queue_size() { return t_queue.actions().size(); }

int32_t action_print_outcome(QueuedAction& action, int32_t status, const char* response) {
    if (status != 0) {
        fprintf(stderr, "FAILED (%s)\n", response);
        return status;
    }
    print_elapsed(action);
    return 0;
}

int32_t action_print_outcome_free(QueuedAction& action, int32_t status, const char* response) {
    if (status != 0)
        fprintf(stderr, "%s FAILED (%s)\n", action.command.c_str(), response);
    else
        print_elapsed(action);
    // The data is freed on success and on failure alike.
    free_owned_data(action);
    return status;
}

int32_t action_keep_reply(QueuedAction& action, int32_t status, const char* response) {
    if (status != 0) {
        fprintf(stderr, "%s FAILED (%s)\n", action.command.c_str(), response);
        return status;
    }
    // At most size bytes are copied into the caller's destination.
    if (action.data) strncpy(static_cast<char*>(action.data), response, action.size);
    return 0;
}

int32_t action_print_newline(QueuedAction&, int32_t, const char*) {
    // The reboot's outcome is ignored: a newline is printed and the run goes on either way.
    fprintf(stderr, "\n");
    return 0;
}

int32_t action_print_after_reboot(QueuedAction& action, int32_t status, const char* response) {
    if (status == 0) {
        print_elapsed(action);
        return 0;
    }
    fprintf(stderr, "not confirmed after the reboot (%s)\n", response);
    // This always returns 0, so a step left unconfirmed after a reboot is reported but never stops
    // the run.
    return 0;
}
