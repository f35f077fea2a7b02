#include "platform/dir_walk.h"

#include <ftw.h>
#include <sys/stat.h>

#include <string>

namespace {

// nftw hands its callback no context of ours: the visit of this thread's walk.
thread_local const DirWalkVisit* t_visit = nullptr;

int on_entry(const char* path, const struct stat* st, int type, struct FTW* position) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) return FTW_CONTINUE;
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(st->st_size));
    return (*t_visit)(path, static_cast<size_t>(position->base), size) == WalkNext::Stop ? FTW_STOP : FTW_CONTINUE;
}

}  // namespace

bool dir_walk_regular_files(const std::string& root, const DirWalkVisit& visit) {
    t_visit = &visit;
    const int rc = nftw(root.c_str(), on_entry, 16, FTW_PHYS | FTW_ACTIONRETVAL);
    t_visit = nullptr;
    return rc == 0;
}
