// Runs a piece of a benchmark in a child process of its own and hands back
// what it found as a JSON value: each pass gets a fresh process (an engine
// is loaded once in a process, and its threads are left behind with it), and
// a pass that crashes costs that pass alone.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <json/json.h>

namespace bench {

// Runs `fn` in a child process and reads the JSON text it writes to a pipe;
// a null value when the child wrote none.
template <typename F>
Json::Value in_child(F fn) {
    int fds[2];
    // Not inherited by the simulators the child starts: they outlive a child
    // that dies and would keep the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return Json::Value();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = Json::FastWriter().write(fn());
        for (size_t off = 0; off < text.size();) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(fds[1]);
        _exit(0);  // the engine's threads are left behind with the process
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

}  // namespace bench
