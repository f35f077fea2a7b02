/*
 * Gives each device of a run the directory its uploads go to. "upload/" goes to the first device
 * that asks; once another device owns it, a device gets "upload/<its cleaned name>/", made when
 * missing. A map from directory to owner, guarded by one mutex, is shared by every download
 * thread, and upload_places_release empties it so the next run starts over.
 */
#include "flash/script/upload_places.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/directories.h"
#include "platform/full_path.h"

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

// The operator looks for it from wherever the station runs.
std::string shown(const std::string& dir) {
    std::string cwd = working_directory();
    // With no working directory known, the relative path is shown as it is.
    return cwd.empty() ? dir : cwd + "/" + dir;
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
    // A name of dots only, or empty, gets a prefix: ".." becomes "device..", "" becomes "device".
    if (name.find_first_not_of('.') == std::string::npos) name = "device" + name;
    return name;
}

}  // namespace

bool upload_place_for(const std::string& device, std::string& dir) {
    if (!dir_writable(kRoot)) return refuse_dir(kRoot, errno);
    Places& p = places();
    std::lock_guard<std::mutex> hold(p.lock);
    std::string place = std::string(kRoot) + "/";
    auto owner = p.owners.find(place);
    // A device asking again keeps the place it already owns.
    if (owner != p.owners.end() && owner->second != device) {
        std::string own = std::string(kRoot) + "/" + place_name(device);
        place = own + "/";
        owner = p.owners.find(place);
        // Two locations can clean to one name, such as "a/b" and "a b" both giving "a_b".
        if (owner != p.owners.end() && owner->second != device) {
            fprintf(stderr, "error: uploads of device '%s' refused: '%s' holds the uploads of device '%s' in this run\n",
                    device.c_str(), shown(place).c_str(), owner->second.c_str());
            return false;
        }
        // EEXIST is accepted, so a directory left by an earlier run is used again.
        if (!dir_make(own) && errno != EEXIST) return refuse_dir(own, errno);
        if (!dir_writable(own)) return refuse_dir(own, errno);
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
