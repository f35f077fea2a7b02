// The LZMA utility's entries: the command line, its result text, and the one
// line a failed run prints.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tools/common/tool_invocation.h"
#include "tools/lzma/lzma_tool.h"

namespace {

void append(char* text, size_t size, const char* more) {
    if (!text || size == 0) return;
    size_t used = strnlen(text, size - 1);
    size_t n = strnlen(more, size - 1 - used);
    memcpy(text + used, more, n);
    text[used + n] = '\0';
}

bool is_command(const char* arg) {
    return arg && arg[0] != '\0' && arg[1] == '\0' && strchr("eEdD", arg[0]) != nullptr;
}

// How one run ended: `message` for the utility's own failures, `code` for
// the SDK's result otherwise (SZ_OK on success).
struct Outcome {
    const char* message = nullptr;
    SRes code = SZ_OK;
};

const char* message_of(SRes code) {
    switch (code) {
    case SZ_ERROR_MEM: return "Can not allocate memory";
    case SZ_ERROR_DATA: return "Data error";
    case SZ_ERROR_WRITE: return "Can not write output file";
    case SZ_ERROR_READ: return "Can not read input file";
    default: return nullptr;
    }
}

// Why the SDK's other codes end a run, for the line a failure prints.
const char* reason_of(SRes code) {
    switch (code) {
    case SZ_ERROR_INPUT_EOF: return "the input ends before its 13-byte header";
    case SZ_ERROR_UNSUPPORTED: return "the header's properties byte is not one the decoder takes";
    case SZ_ERROR_PARAM: return "the encoder refused its settings";
    default: return "the coder failed";
    }
}

Outcome run(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || !argv || !is_command(argv[1])) return {"Incorrect command"};
    bool encode = argv[1][0] == 'e' || argv[1][0] == 'E';

    ToolFile in = tool_open_input(argv[2]);
    if (!in) return {"Can not open input file"};
    if (argc == 3) return {"Incorrect command"};
    ToolFile out = tool_open_fd(argv[3], "wb+");
    if (!out) return {"Can not open output file"};
    // A failed run takes back what it wrote to a file, so that no partial
    // stream or bare header is left to pass for a result.
    UniqueFd keep = tool_dup_fd(argv[3]);
    struct stat st;
    const bool regular = keep.valid() && fstat(keep.get(), &st) == 0 && S_ISREG(st.st_mode);

    SRes res;
    try {
        res = encode ? lzma_encode_file(in.get(), out.get()) : lzma_decode_file(in.get(), out.get());
    } catch (const std::bad_alloc&) {
        res = SZ_ERROR_MEM;  // the decoder's buffers
    }
    // Buffered bytes go out at the close: a failed close has lost output.
    if (fclose(out.release()) != 0 && res == SZ_OK) res = SZ_ERROR_WRITE;
    in.reset();
    if (res != SZ_OK && regular) {
        int cut = ftruncate(keep.get(), st.st_size);
        (void)cut;  // the run has failed already, cut back or not
    }
    return {message_of(res), res};
}

// The result text of a run that went past its usage: one message, or the
// SDK's code. 0 on success, 1 on failure.
int compose(const Outcome& o, char* text, size_t size) {
    if (o.message) {
        append(text, size, "\nError: ");
        append(text, size, o.message);
        append(text, size, "\n");
        return 1;
    }
    if (o.code == SZ_OK) return 0;
    char code[32];
    snprintf(code, sizeof code, "\nError code: %x\n", static_cast<unsigned>(o.code));
    append(text, size, code);
    return 1;
}

const char kUsage[] =
    "\nLZMA 16.04 : LZMA utility"
    "\n\nUsage:  lzma <e|d> inputFile outputFile\n  e: encode file\n  d: decode file\n";

}  // namespace

int lzma_tool_main(int argc, char** argv, char* text, size_t size) {
    if (argc == 1) {
        append(text, size, kUsage);
        return 0;
    }
    return compose(run(argc, argv), text, size);
}

int lzma_main(int argc, char** argv) {
    // The result text is the stand-alone program's, composed for whoever
    // wants it; the caller's log gets one line saying why a run failed.
    char text[kLzmaResultTextSize] = {};
    if (argc == 1) return lzma_tool_main(argc, argv, text, sizeof text);
    Outcome o = run(argc, argv);
    int rc = compose(o, text, sizeof text);
    if (rc != 0 && o.message) fprintf(stderr, "lzma: error: %s\n", o.message);
    else if (rc != 0) fprintf(stderr, "lzma: error code %x: %s\n", static_cast<unsigned>(o.code), reason_of(o.code));
    return rc;
}
