// The normal build's driver of a fuzz target: every file of the directories
// (or the files) on the command line goes once through the target's entry,
// the seed corpus and every input that ever failed a target alike.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    for (const std::string& name : fuzz::entries(path))
        if (name[0] != '.') names.push_back(name);
    for (const std::string& name : names) collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    if (files.empty()) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    for (const std::string& file : files) {
        std::string bytes = fuzz::read_file(file);
        fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), bytes.size());
        // A copy of its own, as libFuzzer hands it: reads past its end are caught.
        std::vector<uint8_t> input(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    fprintf(stderr, "%zu inputs replayed\n", files.size());
    return 0;
}
