// SPDX-License-Identifier: MIT
// Idle probe of the gpio-sim guest: what the running morvex costs while
// nothing moves, how long a press takes from the simulated pull to the key
// read through evdev, and whether random flips leave a sound key stream.
//
//   idleprobe ctxt PID SECONDS           voluntary context switches of PID over SECONDS
//   idleprobe latency NAME PULL COUNT    COUNT presses of one pull file; median and worst ms
//   idleprobe stress NAME SEED COUNT PULL...  COUNT random flips at least 1 ms apart, then
//                                        every pull up: every key typed must end released
//
// NAME is the input device; PULL a gpio-sim line's "pull" file. One line of
// results on standard output; exit status 0, or 1 when the keys fall short.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int max_nodes = 32;
constexpr int max_keys = 768;
constexpr long settle_ms = 300;  // what a flip needs at most to be typed, debounce included
constexpr long press_timeout_ms = 2000;

long now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000L;
}

int open_named(const char *name) {
    for (int i = 0; i < max_nodes; ++i) {
        std::array<char, 32> node{};
        snprintf(node.data(), node.size(), "/dev/input/event%d", i);
        const int fd = open(node.data(), O_RDONLY);
        if (fd < 0) continue;
        std::array<char, 128> have{};
        if (ioctl(fd, EVIOCGNAME(have.size() - 1), have.data()) >= 0 && strcmp(have.data(), name) == 0) return fd;
        close(fd);
    }
    return -1;
}

bool pull(const char *path, bool up) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const char *text = up ? "pull-up" : "pull-down";
    const bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// The next key event (press 1, release 0) within `ms`; false on time-out.
bool next_key(int fd, long ms, input_event &ev) {
    const long end = now_us() + ms * 1000;
    for (;;) {
        const long left = (end - now_us()) / 1000;
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return false;
        if (ev.type == EV_KEY && ev.value != 2) return true;
    }
}

long voluntary_switches(const char *pid) {
    std::array<char, 64> path{};
    snprintf(path.data(), path.size(), "/proc/%s/status", pid);
    FILE *f = fopen(path.data(), "r");
    if (f == nullptr) return -1;
    std::array<char, 256> line{};
    long v = -1;
    while (fgets(line.data(), line.size(), f) != nullptr)
        if (sscanf(line.data(), "voluntary_ctxt_switches: %ld", &v) == 1) break;
    fclose(f);
    return v;
}

int ctxt(const char *pid, int seconds) {
    const long a = voluntary_switches(pid);
    sleep(unsigned(seconds));
    const long b = voluntary_switches(pid);
    if (a < 0 || b < 0) return 1;
    printf("voluntary context switches in %d s idle: %ld\n", seconds, b - a);
    return 0;
}

int latency(int fd, const char *path, int count) {
    std::vector<long> us;
    for (int i = 0; i < count; ++i) {
        input_event ev{};
        const long t0 = now_us();
        if (!pull(path, false) || !next_key(fd, press_timeout_ms, ev) || ev.value != 1) break;
        us.push_back(now_us() - t0);
        usleep(useconds_t(30000 + (i % 7) * 3000));  // held 30 to 48 ms
        if (!pull(path, true) || !next_key(fd, press_timeout_ms, ev) || ev.value != 0) break;
        usleep(useconds_t(20000 + (i % 11) * 9000));  // idle 20 to 110 ms: often asleep again
    }
    if (us.size() != size_t(count)) {
        printf("latency: %zu of %d presses typed\n", us.size(), count);
        return 1;
    }
    std::sort(us.begin(), us.end());
    printf("press latency over %d presses: median %.1f ms, worst %.1f ms\n", count, double(us[us.size() / 2]) / 1000,
           double(us.back()) / 1000);
    return 0;
}

// Key events seen by a reader, counted while the flips go on: the reader's buffer is small.
struct Tally {
    std::array<int, max_keys> state{};
    std::array<int, max_keys> presses{};
    int downs = 0;
    int ups = 0;
    void add(const input_event &ev) {
        if (ev.code >= max_keys) return;
        if (ev.value == 1) ++downs, ++presses[ev.code];
        if (ev.value == 0) ++ups;
        state[ev.code] = ev.value;
    }
};

// Count the key events that come within `ms`.
void collect(int fd, long ms, Tally &t) {
    const long end = now_us() + ms * 1000;
    input_event ev{};
    for (long left = ms; left > 0; left = (end - now_us()) / 1000)
        if (next_key(fd, left, ev)) t.add(ev);
}

int stress(int fd, unsigned seed, int count, char **paths, int npaths) {
    srand(seed);
    std::vector<bool> low(size_t(npaths), false);
    Tally t;
    for (int i = 0; i < count; ++i) {
        const int k = rand() % npaths;
        low[size_t(k)] = !low[size_t(k)];
        if (!pull(paths[k], !low[size_t(k)])) return 1;
        collect(fd, 1 + rand() % 10, t);  // 1 to 10 ms apart
    }
    for (int k = 0; k < npaths; ++k) pull(paths[k], true);
    collect(fd, settle_ms, t);
    // The input core passes a key's state changes only, so a reader sees presses and releases
    // alternate; what can go wrong is a key left held, or nothing typed at all.
    int held = 0;
    for (int s : t.state) held += s;
    printf("stress: %d flips, %d presses, %d releases (presses by key code:", count, t.downs, t.ups);
    for (int k = 0; k < max_keys; ++k)
        if (t.presses[size_t(k)] != 0) printf(" %d: %d", k, t.presses[size_t(k)]);
    printf("), %d keys left held\n", held);
    return (held == 0 && t.downs > 0 && t.downs == t.ups) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "ctxt") == 0) return ctxt(argv[2], atoi(argv[3]));
    if (argc >= 5) {
        const int fd = open_named(argv[2]);
        if (fd < 0) {
            fprintf(stderr, "idleprobe: no input device named '%s'\n", argv[2]);
            return 2;
        }
        if (argc == 5 && strcmp(argv[1], "latency") == 0) return latency(fd, argv[3], atoi(argv[4]));
        if (argc >= 6 && strcmp(argv[1], "stress") == 0)
            return stress(fd, unsigned(atoi(argv[3])), atoi(argv[4]), argv + 5, argc - 5);
    }
    fprintf(stderr, "usage: idleprobe ctxt PID SECONDS | latency NAME PULL COUNT | stress NAME SEED COUNT PULL...\n");
    return 2;
}
