// The in-process LZMA utility: an input that begins with a valid properties
// byte (below 225) is decoded as a ".lzma" stream (13-byte header:
// properties, dictionary size, length or all ones); one that begins with
// 0xFF is a file to encode when its hash picks it (1 in 64). The encoder's
// defaults set up tables of a hundred MiB per run, 300 ms under the
// sanitizers, so encoding is kept to a small share of the runs: a mutation
// of an input that encodes is rarely encoded itself.
// Checks against liblzma, an independent implementation: a stream both take
// decodes to the same bytes; whatever the utility encodes, liblzma decodes
// back to the original, and so does the utility.
#include <lzma.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/common/tool_invocation.h"

namespace {

// Runs "lzma <command> in out" on descriptors; the output, or false.
bool run_tool(const char* command, const std::string& input, std::string& output) {
    UniqueFd in = fuzz::memory_file(input);
    UniqueFd out(memfd_create("out", MFD_CLOEXEC));
    std::string in_text = std::to_string(in.get()), out_text = std::to_string(out.get());
    char name[] = "lzma";
    std::string cmd = command;
    char* argv[] = {name, &cmd[0], &in_text[0], &out_text[0], nullptr};
    if (lzma_main(4, argv) != 0) return false;
    output = fuzz::read_all(out.get());
    return true;
}

// liblzma's reader of the same format; false when it refuses the stream or
// it would grow beyond `limit`.
bool liblzma_decode(const std::string& input, std::string& output, size_t limit) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
    strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
    strm.avail_in = input.size();
    std::vector<uint8_t> buf(65536);
    lzma_ret ret;
    output.clear();
    do {
        strm.next_out = buf.data();
        strm.avail_out = buf.size();
        ret = lzma_code(&strm, LZMA_FINISH);
        output.append(reinterpret_cast<const char*>(buf.data()), buf.size() - strm.avail_out);
    } while (ret == LZMA_OK && output.size() <= limit);
    lzma_end(&strm);
    return ret == LZMA_STREAM_END;
}

constexpr size_t kLimit = 16u << 20;

bool picked_to_encode(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return (h >> 26) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t fds = fuzz::open_descriptors();
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string ours, theirs;
    // Not decoded: a stream stating more than the target may write, or a
    // dictionary beyond its memory (the utility allocates what the header
    // names, up to 4 GiB, as the format allows; the engine only encodes).
    uint64_t stated = ~uint64_t(0);
    uint32_t dictionary = 0;
    if (size >= 13) {
        stated = 0;
        for (int i = 12; i >= 5; --i) stated = stated << 8 | data[i];
        for (int i = 4; i >= 1; --i) dictionary = dictionary << 8 | data[i];
    }
    const bool bounded = (stated == ~uint64_t(0) || stated <= kLimit) && dictionary <= kLimit;
    if (size > 0 && data[0] < 225) {
        if (size >= 13 && bounded && run_tool("d", input, ours)) {
            if (stated != ~uint64_t(0)) FUZZ_CHECK(ours.size() == stated);
            if (liblzma_decode(input, theirs, kLimit)) FUZZ_CHECK(ours == theirs);
        }
    } else if (size > 0 && data[0] == 0xFF && picked_to_encode(data, size)) {
        std::string packed, back;
        FUZZ_CHECK(run_tool("e", input, packed));
        FUZZ_CHECK(liblzma_decode(packed, theirs, kLimit) && theirs == input);
        FUZZ_CHECK(run_tool("d", packed, back) && back == input);
    }

    FUZZ_CHECK(fuzz::open_descriptors() == fds);
    return 0;
}
