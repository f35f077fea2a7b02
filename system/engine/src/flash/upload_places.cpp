#include "flash/upload_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "flash/package.h"

namespace {

constexpr char kRoot[] = "upload";

struct Places {
    std::mutex lock;
    std::map<std::string, std::string> owners;  // directory -> the device whose uploads it holds
};

Places& places() {
    static Places* p = new Places();  // outlives download threads still ending at exit
    return *p;
}

const bool g_registered = (package_on_release(&upload_places_release), true);

// A directory uploads can be written into; false with errno set.
bool writable_dir(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

// The operator looks for it from wherever the station runs.
std::string shown(const std::string& dir) {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + dir : dir;
}

bool refuse_dir(const std::string& dir, int err) {
    fprintf(stderr, "error: upload directory '%s' cannot be written: %s\n", shown(dir).c_str(), strerror(err));
    return false;
}

// The name of a device's own directory: its location with anything but
// letters, digits and ".-_:" made "_", never "", "." or "..".
std::string place_name(const std::string& device) {
    std::string name;
    for (unsigned char c : device)
        name += isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' ? char(c) : '_';
    if (name.find_first_not_of('.') == std::string::npos) name = "device" + name;
    return name;
}

}  // namespace

bool upload_place_for(const std::string& device, std::string& dir) {
    (void)g_registered;
    if (!writable_dir(kRoot)) return refuse_dir(kRoot, errno);
    Places& p = places();
    std::lock_guard<std::mutex> hold(p.lock);
    std::string place = std::string(kRoot) + "/";
    auto owner = p.owners.find(place);
    if (owner != p.owners.end() && owner->second != device) {
        std::string own = std::string(kRoot) + "/" + place_name(device);
        place = own + "/";
        owner = p.owners.find(place);
        if (owner != p.owners.end() && owner->second != device) {
            fprintf(stderr, "error: uploads of device '%s' refused: '%s' holds the uploads of device '%s' in this run\n",
                    device.c_str(), shown(place).c_str(), owner->second.c_str());
            return false;
        }
        if (mkdir(own.c_str(), 0755) != 0 && errno != EEXIST) return refuse_dir(own, errno);
        if (!writable_dir(own)) return refuse_dir(own, errno);
    }
    p.owners[place] = device;
    dir = place;
    return true;
}

void upload_places_release() {
    Places& p = places();
    std::lock_guard<std::mutex> hold(p.lock);
    p.owners.clear();
}
