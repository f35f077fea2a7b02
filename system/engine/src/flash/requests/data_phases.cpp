/*
 * Carries the data phases of fastboot requests. Each function opens a "download:" or "upload"
 * request with fastboot_request_begin, moves the bytes with fastboot_send_payload or the
 * transport, and ends with the device's final reply from fastboot_read_response. File downloads
 * map the file one window at a time rather than whole. Sparse downloads run the library's CRC
 * writer into fastboot_sparse_sink, which gathers pieces in the download thread's transportBuf and
 * sends whole blocks; fastboot_transfer_sparse clears that buffer first and flushes its tail
 * before reading the reply.
 */
#include "flash/requests/data_phases.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "flash/client_util.h"
#include "flash/package/sparse_crc_stream.h"
#include "flash/requests/fastboot.h"
#include "flash/thread_state.h"
#include "platform/file_map.h"
#include "platform/temp_file.h"

namespace {

// Every buffered send in the sink is one whole transport buffer, and pieces sent directly are cut
// to multiples of it.
constexpr uint32_t kBlock = sizeof(DownloadThreadState::transportBuf);
constexpr uint64_t kFileWindow = 0x20000000;
// INT32_MAX, passed as the upload's expectedSize, so fastboot_read_response refuses any "DATA"
// size above it.
constexpr uint32_t kUploadMax = 2147483647;

// Eight hex digits, e.g. 4096 gives "download:00001000"; the 17 characters and NUL fit the 32-byte
// buffer.
std::string download_command(uint32_t size) {
    char command[32];
    snprintf(command, sizeof command, "download:%08x", size);
    return command;
}

// Sparse data, and only sparse data, may go without acknowledgement.
int64_t send_sparse(Transport& transport, const void* data, uint32_t length) {
    bool unacked = port_kind_sends_unacked(download_thread_state().portKind);
    return fastboot_send_payload(transport, data, length, unacked ? PayloadAck::Unacked : PayloadAck::Acked);
}

}  // namespace

// Announces the size, sends the whole buffer in one payload write, and returns 0 only when the
// device's final reply is OKAY.
int64_t fastboot_transfer_memory(Transport& transport, const void* data, uint32_t size) {
    if (size == 0) return -1;
    if (fastboot_request_begin(transport, download_command(size).c_str(), size, nullptr) < 0) return -1;
    if (fastboot_send_payload(transport, data, size) < 0) return -1;
    return fastboot_read_response(transport, 0, nullptr) == 0 ? 0 : -1;
}

// Reads from offset 0 whatever the descriptor's position, one mapped window per pass: e.g.
// 0x30000000 bytes go as a 512 MiB window and then a 256 MiB one. A size of 0 still sends the
// request and reads the reply.
int64_t fastboot_transfer_file(Transport& transport, int descriptor, uint32_t size) {
    if (fastboot_request_begin(transport, download_command(size).c_str(), size, nullptr) < 0) return -1;
    uint64_t offset = 0;
    uint64_t remaining = size;
    while (remaining > 0) {
        size_t window = static_cast<size_t>(std::min(remaining, kFileWindow));
        FileMap map;
        if (!map.map(descriptor, offset, window)) return -1;
        if (fastboot_send_payload(transport, map.data(), static_cast<uint32_t>(window)) < 0) return -1;
        offset += window;
        remaining -= window;
    }
    return fastboot_read_response(transport, 0, nullptr) == 0 ? 0 : -1;
}

// Sends pieces in order and in whole blocks, keeping any tail for the next call; 0, or -1 when a
// send falls short. With a 4096-byte block, 1000 buffered and a 10000-byte piece: 3096 fill the
// buffer, which is sent; 4096 of the remaining 6904 go directly; 2808 stay buffered.
int fastboot_sparse_sink(void* priv, const void* data, size_t length) {
    Transport& transport = *static_cast<Transport*>(priv);
    DownloadThreadState& state = download_thread_state();
    const uint8_t* piece = static_cast<const uint8_t*>(data);

    // Bytes already waiting are topped up and sent first, so nothing sent directly overtakes them.
    if (state.transportFill > 0) {
        size_t take = std::min<size_t>(length, kBlock - state.transportFill);
        memcpy(state.transportBuf + state.transportFill, piece, take);
        state.transportFill += static_cast<uint32_t>(take);
        piece += take;
        length -= take;
        if (state.transportFill == kBlock) {
            if (send_sparse(transport, state.transportBuf, kBlock) != kBlock) return -1;
            state.transportFill = 0;
        }
    }
    // Bytes are left here only when the buffer has just been emptied or was empty; a piece of
    // exactly one block is buffered, not sent.
    if (length > kBlock) {
        // Large pieces go straight from the library's memory, in whole blocks.
        size_t whole = length - length % kBlock;
        while (whole > 0) {
            // Writes of at most 1 GiB, well inside a write's 32-bit length.
            uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(whole, 0x40000000));
            if (send_sparse(transport, piece, chunk) != chunk) return -1;
            piece += chunk;
            length -= chunk;
            whole -= chunk;
        }
    }
    // transportFill is 0 here, so the tail, always under a block or exactly one, starts the buffer
    // afresh.
    if (length > 0) {
        memcpy(state.transportBuf, piece, length);
        state.transportFill = static_cast<uint32_t>(length);
    }
    return 0;
}

// sparse_crc_length is the byte count the CRC writer will produce, announced before any of it; a
// count not positive as int32 fails with no request sent.
int32_t fastboot_transfer_sparse(Transport& transport, sparse_file* file) {
    int32_t length = static_cast<int32_t>(sparse_crc_length(file));
    if (length <= 0) return -1;
    DownloadThreadState& state = download_thread_state();
    // Clears bytes left by an earlier transfer on this thread, which would otherwise go out ahead
    // of this image.
    state.transportFill = 0;
    uint32_t size = static_cast<uint32_t>(length);
    if (fastboot_request_begin(transport, download_command(size).c_str(), size, nullptr) < 0) return -1;
    if (sparse_crc_write(file, fastboot_sparse_sink, &transport) < 0) return -1;
    if (state.transportFill > 0) {
        uint32_t fill = state.transportFill;
        // Reset before the send, so a failed send leaves nothing buffered for the next transfer.
        state.transportFill = 0;
        if (send_sparse(transport, state.transportBuf, fill) != fill) return -1;
    }
    return fastboot_read_response(transport, 0, nullptr) == 0 ? 0 : -1;
}

int64_t fastboot_save_upload(Transport& transport, const char* fileName) {
    int64_t announced = fastboot_request_begin(transport, "upload", kUploadMax, nullptr);
    if (announced <= 0) {
        // The request layer's own text says why (the device's "remote: ..."
        // among them); the error number means nothing here.
        std::string cause = announced < 0 ? fastboot_last_error() : std::string("no data phase");
        fastboot_set_error("command start failed (%s)", cause.c_str());
        return announced;
    }
    // Nothrow allocation of the announced size; a failure ends in fatal_error rather than an
    // exception.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(announced)]);
    if (!bytes) fatal_error("out of memory");
    // One read; anything short of the announced size fails and disconnects, without a retry.
    int64_t got = transport.ReadSome(bytes.get(), static_cast<size_t>(announced));
    if (got < 0) {
        fastboot_set_transport_error("data read failure");
        transport.Disconnect();
        return -1;
    }
    if (got != announced) {
        fastboot_set_error("data read failure (short transfer)");
        transport.Disconnect();
        return -1;
    }
    // Under its own name until whole: a failed write leaves no part of it.
    if (!temp_file_write_whole(fileName, bytes.get(), static_cast<size_t>(got))) {
        fastboot_set_error("write to '%s' failed", fileName);
        return -1;
    }
    // The final reply is read only after the file is written; a failed write returns -1 without
    // reading it.
    return fastboot_read_response(transport, 0, nullptr) == 0 ? 0 : -1;
}
