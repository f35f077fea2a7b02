// Release requests through the library's exports, for the release host tests:
// configuration files, one request and its event 8, the log, and a snapshot
// of the configuration directory to show that a run left it as it was.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "dev_keys.h"
#include "engine_host.h"

inline std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Writes `bytes` to `path`, creating its directory.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline Json::Value release_request(const std::string& config, const std::string& product, const std::string& out) {
    Json::Value request;
    request["path"] = config;
    request["product"] = product;
    request["output"] = out;
    return request;
}

// Runs one release request; returns event 8.
inline Json::Value generate(Json::Value request) {
    EngineHost& host = EngineHost::instance();
    host.start();
    host.clear();
    EXPECT_EQ(host.release_generate(json_text(request).c_str()), 0);
    HostEvent done;
    EXPECT_TRUE(host.wait_event(8, 60000, &done));
    host.settle();
    return done.json;
}

// Every log line so far, each ending in a newline.
inline std::string log_text() {
    std::string all;
    for (auto& l : EngineHost::instance().logs()) all += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return all;
}

// Every file below the configuration directory with its digest.
inline std::string config_snapshot(const std::string& root) {
    return dev_keys::shell_output("cd '" + root + "/config' && find . -print0 | sort -z | xargs -0 ls -ld "
                                  "--time-style=+%s.%N && find . -type f -print0 | sort -z | xargs -0 sha256sum");
}
