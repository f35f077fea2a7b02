// Generates a release package through the engine library's exports, printing
// the engine's progress lines, then the package's path and contents.
//
//   kelvo-release [config-dir [product [variant [output]]]]
//
// Without a product the first listed product is used; without a variant the
// product's first listed variant, with a line saying so (the listing sorts
// names, so of "release" and "debug" that is "debug"). A variant the product
// does not list is refused. The library is the one of the build tree, or
// KELVO_LIBRARY.
#include <dlfcn.h>

#include <ziparchive/zip_archive.h>

#include <climits>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

namespace {

// Holds only the five exports this tool calls. main binds each one and stops at the first that is
// missing.
struct Engine {
    int (*init)() = nullptr;
    int (*exit)() = nullptr;
    void (*register_cb)(void (*)(const char*, void*), void*) = nullptr;
    int (*release_generate)(const char*) = nullptr;
    int (*list_products)(const char*) = nullptr;
};

// Shared between the engine's callback thread and main, and changed only under mutex. Slot n keeps
// the newest event numbered n, and seen[n] marks it as not yet taken by wait_event.
std::mutex mutex;
std::condition_variable cv;
Json::Value last_event[11];
bool seen[11] = {};

// Parse errors are ignored. v stays null, and on_event then drops it as not an object.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

// Runs on whatever thread the engine reports from. Event 0 carries a progress line that goes
// straight to stdout. Events 1..10 are stored for wait_event, and any other number is ignored.
void on_event(const char* json, void*) {
    Json::Value e = parse(json);
    if (!e.isObject()) return;
    int n = e["event"].asInt();
    if (n == 0) {
        std::string line = e["message"].asString();
        fputs(line.c_str(), stdout);
        // A line that lacks its own line end gets one, so "done" and "done\n" print alike.
        if (line.empty() || line.back() != '\n') fputc('\n', stdout);
        fflush(stdout);
        return;
    }
    if (n < 0 || n > 10) return;
    std::lock_guard<std::mutex> lock(mutex);
    last_event[n] = e;
    seen[n] = true;
    cv.notify_all();
}

// Waits up to 120 seconds for event n. An event that came before the call is still taken. The flag
// is cleared even on timeout, so the next wait needs a fresh event. out is untouched when none
// came.
bool wait_event(int n, Json::Value& out) {
    std::unique_lock<std::mutex> lock(mutex);
    bool ok = cv.wait_for(lock, std::chrono::seconds(120), [n] { return seen[n]; });
    if (ok) out = last_event[n];
    seen[n] = false;
    return ok;
}

// A missing export is reported by name, and the caller then gives up.
template <typename F>
bool bind(void* lib, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) fprintf(stderr, "missing export %s\n", name);
    return fn != nullptr;
}

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Reads a little-endian 32-bit word: bytes 01 00 00 00 give 1. The top byte is widened to uint32_t
// before its shift, so bit 31 never lands in a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Prints partition.bin only when it is exactly 2184 bytes: an 8-byte header whose second word is
// the row count, then 32 rows of 68 bytes (8 + 32*68 = 2184). Each row holds a 32-byte name, a
// 16-byte format name, then five words at offsets 48..64.
void print_partition_table(const std::string& bytes) {
    if (bytes.size() != 2184) return;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t count = le32(b + 4);
    printf("  partition table (%u rows):\n", count);
    printf("    %-16s %-8s %10s %10s %10s %10s %s\n", "name", "format", "start", "size", "vstart", "vsize", "depth");
    // The row count comes from the file, so the loop also stops at 32 to stay inside the buffer.
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        const uint8_t* r = b + 8 + 68 * i;
        std::string name(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 32));
        std::string format(reinterpret_cast<const char*>(r + 32), strnlen(reinterpret_cast<const char*>(r + 32), 16));
        printf("    %-16s %-8s 0x%08x 0x%08x 0x%08x 0x%08x %u\n", name.c_str(), format.c_str(), le32(r + 48),
               le32(r + 52), le32(r + 56), le32(r + 60), le32(r + 64));
    }
}

int print_package(const std::string& path) {
    ZipArchiveHandle zip;
    // The handle is closed even when opening failed, as the archive library asks of its callers.
    if (OpenArchive(path.c_str(), &zip) != 0) {
        CloseArchive(zip);
        fprintf(stderr, "cannot open the package %s\n", path.c_str());
        return 1;
    }
    char absolute[PATH_MAX];
    // absolute is used only when realpath succeeds. Otherwise the path is printed as given.
    printf("\nRelease package: %s\n", realpath(path.c_str(), absolute) ? absolute : path.c_str());
    void* cookie;
    std::string download, partition;
    if (StartIteration(zip, &cookie) == 0) {
        ZipEntry entry;
        std::string name;
        printf("  %10s %10s  %s\n", "size", "packed", "entry");
        while (Next(cookie, &entry, &name) == 0) {
            printf("  %10u %10u  %s\n", entry.uncompressed_length, entry.compressed_length, name.c_str());
            // Every entry is extracted to memory. An entry that fails to extract is still listed
            // but not kept.
            std::string bytes(entry.uncompressed_length, '\0');
            if (ExtractToMemory(zip, &entry, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()) != 0) continue;
            if (name == "download.json") download = bytes;
            if (name == "partition.bin") partition = bytes;
        }
        EndIteration(cookie);
    }
    CloseArchive(zip);
    // An absent partition.bin leaves partition empty, which the size check in
    // print_partition_table skips.
    print_partition_table(partition);
    if (!download.empty()) printf("  download.json:\n%s", download.c_str());
    return 0;
}

const char kUsage[] =
    "usage: kelvo-release [CONFIG_DIR [PRODUCT [VARIANT [OUTPUT]]]]\n"
    "\n"
    "Generates the release package of PRODUCT and VARIANT from the configuration directory\n"
    "CONFIG_DIR (default examples/minimal) into OUTPUT (default PRODUCT-VARIANT.zip in the\n"
    "current directory) through the engine library, printing the engine's lines, then the\n"
    "package's path and contents. PRODUCT defaults to the first product listed, VARIANT to\n"
    "the product's first variant (the listing sorts names); an empty argument takes the\n"
    "default. A variant the product does not list is refused. The library is the build\n"
    "tree's, or KELVO_LIBRARY.\n";

}  // namespace

int main(int argc, char** argv) {
    // Options are checked before anything else. A lone "-" passes as a positional argument, while
    // any other dash-led argument exits with code 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Positional arguments fill in order. Only product, variant and output fall back below when
    // empty.
    std::string config = argc > 1 ? argv[1] : "examples/minimal";
    std::string product = argc > 2 ? argv[2] : "";
    std::string variant = argc > 3 ? argv[3] : "";
    std::string output = argc > 4 ? argv[4] : "";

    const char* lib_path = getenv("KELVO_LIBRARY");
#ifdef KELVO_LIBRARY_PATH
    // The environment variable wins over the build-time path. With neither, the library is looked
    // up by its bare name.
    if (!lib_path) lib_path = KELVO_LIBRARY_PATH;
#endif
    void* lib = dlopen(lib_path ? lib_path : "libkelvo.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load the engine library: %s\n", dlerror());
        return 1;
    }
    Engine engine;
    if (!bind(lib, engine.init, "kelvo_engine_init") || !bind(lib, engine.exit, "kelvo_engine_exit") ||
        !bind(lib, engine.register_cb, "kelvo_engine_register_cb") ||
        !bind(lib, engine.release_generate, "kelvo_release_generate") ||
        !bind(lib, engine.list_products, "kelvo_release_list_products"))
        return 1;

    // The callback is registered before any request is posted, so the listing's answer cannot come
    // before there is a callback to store it.
    engine.init();
    engine.register_cb(on_event, nullptr);
    Json::Value event;
    Json::Value request;
    request["path"] = config;
    engine.list_products(json_text(request).c_str());
    // Event 7 answers the listing. No answer within the wait, or a missing or empty products
    // array, ends the run here.
    if (!wait_event(7, event) || !event["products"].isArray() || event["products"].empty()) {
        fprintf(stderr, "no product found in %s\n", config.c_str());
        engine.exit();
        return 1;
    }
    // The first product is the fallback. For a named product, the last matching entry wins. A name
    // not in the list leaves chosen on the first product, and the name checks below then skip both
    // variant rules.
    const Json::Value* chosen = &event["products"][0];
    if (product.empty())
        product = (*chosen)["name"].asString();
    else
        for (const Json::Value& p : event["products"])
            if (p["name"].asString() == product) chosen = &p;
    const Json::Value& variants = (*chosen)["variants"];
    std::string listed;
    bool known = false;
    for (const Json::Value& v : variants) {
        // listed collects the names for messages, for example "debug, release". known is set when
        // the requested variant is among them.
        listed += (listed.empty() ? "" : ", ") + v.asString();
        known = known || v.asString() == variant;
    }
    if ((*chosen)["name"].asString() == product && !variant.empty() && !known) {
        // The engine builds an unknown variant as the bare product: a typo
        // would give a package that looks right and is not.
        fprintf(stderr, "product \"%s\" has no variant \"%s\" (its variants: %s)\n", product.c_str(),
                variant.c_str(), listed.empty() ? "none" : listed.c_str());
        engine.exit();
        return 1;
    }
    // With no variant requested, the first listed one is taken. A product that lists none keeps
    // the empty variant.
    if ((*chosen)["name"].asString() == product && variant.empty() && variants.isArray() && !variants.empty()) {
        variant = variants[0].asString();
        printf("Product \"%s\" lists the variants %s; taking the first, \"%s\"\n", product.c_str(), listed.c_str(),
               variant.c_str());
    }
    // Product "board" with variant "debug" gives "board-debug.zip"; with no variant the name is
    // just "board.zip".
    if (output.empty()) output = product + (variant.empty() ? "" : "-" + variant) + ".zip";
    printf("Generating the release package of product \"%s\" variant \"%s\" from %s\n", product.c_str(),
           variant.c_str(), config.c_str());

    request["product"] = product;
    request["variant"] = variant;
    request["output"] = output;
    engine.release_generate(json_text(request).c_str());
    // Event 8 reports the release. The engine is exited before the result is examined, so every
    // return after this point has already called exit.
    bool done = wait_event(8, event);
    engine.exit();
    if (!done) {
        fprintf(stderr, "the engine did not report the release\n");
        return 1;
    }
    // An error member marks a failure even though event 8 arrived.
    if (event.isMember("error")) {
        fprintf(stderr, "release failed: %s\n", event["error"].asString().c_str());
        return 1;
    }
    // The exit status is print_package's result: 0, or 1 when the package cannot be opened.
    return print_package(output);
}
