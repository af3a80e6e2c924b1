// SPDX-License-Identifier: MIT
// Key reader of the emulated-board tests: waits for the input device NAME,
// says "ready NODE", then prints one line per key press or release read through
// evdev ("KEY_1 down", "KEY_1 up"; the kernel's autorepeat is left out),
// until COUNT such lines or SECONDS from start. "ready NODE" goes to
// standard error, so that standard output holds the keys alone.
//
//   keyread NAME COUNT SECONDS
//
// Exit status: 0 when COUNT lines came, 1 on timeout, 2 on a usage or
// device error.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "keynames.h"

namespace {

constexpr int max_nodes = 32;
constexpr int retry_ms = 50;

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// The open event node whose device is called `name`, or -1.
int open_named(const char *name, std::array<char, 32> &node) {
    for (int i = 0; i < max_nodes; ++i) {
        snprintf(node.data(), node.size(), "/dev/input/event%d", i);
        const int fd = open(node.data(), O_RDONLY);
        if (fd < 0) continue;
        std::array<char, 128> have{};
        if (ioctl(fd, EVIOCGNAME(have.size() - 1), have.data()) >= 0 && strcmp(have.data(), name) == 0) return fd;
        close(fd);
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: keyread NAME COUNT SECONDS\n");
        return 2;
    }
    const int want = atoi(argv[2]);
    const long deadline = now_ms() + atol(argv[3]) * 1000L;

    std::array<char, 32> node{};
    int fd = -1;
    while ((fd = open_named(argv[1], node)) < 0) {
        if (now_ms() >= deadline) {
            fprintf(stderr, "keyread: no input device named '%s'\n", argv[1]);
            return 1;
        }
        usleep(retry_ms * 1000);
    }
    fprintf(stderr, "ready %s\n", node.data());

    int seen = 0;
    while (seen < want) {
        const long left = deadline - now_ms();
        if (left <= 0) return 1;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        input_event ev{};
        if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
            perror("keyread: read");
            return 2;
        }
        if (ev.type != EV_KEY || ev.value == 2) continue;
        const char *name = key_name(ev.code);
        if (name != nullptr)
            printf("%s %s\n", name, ev.value != 0 ? "down" : "up");
        else
            printf("code %d %s\n", ev.code, ev.value != 0 ? "down" : "up");
        fflush(stdout);
        ++seen;
    }
    return 0;
}
