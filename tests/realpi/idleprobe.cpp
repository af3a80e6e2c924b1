// SPDX-License-Identifier: MIT
// Idle probe of the gpio-sim guest: what the running morvex costs while
// nothing moves, how long a press takes from the simulated pull to the key
// read through evdev, and whether random flips leave a sound key stream.
//
//   idleprobe ctxt PID SECONDS           voluntary context switches of PID over SECONDS
//   idleprobe latency NAME PULL COUNT    COUNT presses of one pull file; median, p99 and worst ms,
//                                        then where the time went: the key's write by the daemon
//                                        (the event's time stamp) and its read here
//   idleprobe reference CHIP LINE PULL COUNT  the same presses, to the wake-up of a trivial
//                                        reader of that line's edges on CHIP (nothing else
//                                        may hold the line): what the emulator itself costs
//   idleprobe stress NAME SEED COUNT PULL...  COUNT random flips at least 1 ms apart, then
//                                        every pull up: every key typed must end released
//   idleprobe bounce NAME SEED COUNT PULL  COUNT actuations of one pull, bouncing as it
//                                        closes and opens (2 to 20 flips, 50 us to 1 ms apart,
//                                        within 5 ms), held and open 25 to 45 ms: each must
//                                        give exactly one press and one release
//
// NAME is the input device; PULL a gpio-sim line's "pull" file. One line of
// results on standard output; exit status 0, or 1 when the keys fall short.
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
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

// The kernel's time stamp of the last key event read, us (the monotonic clock once asked for):
// when the daemon's write reached the input core.
long last_written_us = -1;

// The next key event (press 1, release 0) within `ms`; false on time-out.
bool next_key(int fd, long ms, input_event &ev) {
    const long end = now_us() + ms * 1000;
    for (;;) {
        const long left = (end - now_us()) / 1000;
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return false;
        last_written_us = long(ev.input_event_sec) * 1000000L + long(ev.input_event_usec);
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

// What a press or release gave: the instant it reached the reader, or -1 (time-out, or not `value`).
using arrival = long (*)(int fd, int value);

long key_arrived(int fd, int value) {
    input_event ev{};
    return next_key(fd, press_timeout_ms, ev) && ev.value == value ? now_us() : -1;
}

// One press: when its pull was written, when the key was written (-1: not known), when it arrived.
struct press_times {
    long pulled, written, arrived;
};

// The presses of one pull file, the same schedule for every reader; the delays to their arrival, in
// us, and with `times` each press's instants.
std::vector<long> presses(int fd, const char *path, int count, arrival arrived,
                          std::vector<press_times> *times = nullptr) {
    std::vector<long> us;
    for (int i = 0; i < count; ++i) {
        const long t0 = now_us();
        if (!pull(path, false)) break;
        const long t1 = arrived(fd, 1);
        if (t1 < 0) break;
        us.push_back(t1 - t0);
        if (times != nullptr) times->push_back({t0, last_written_us, t1});
        usleep(useconds_t(30000 + (i % 7) * 3000));  // held 30 to 48 ms
        if (!pull(path, true) || arrived(fd, 0) < 0) break;
        usleep(useconds_t(20000 + (i % 11) * 9000));  // idle 20 to 110 ms: often asleep again
    }
    return us;
}

int report(const char *what, std::vector<long> us, int count) {
    if (us.size() != size_t(count)) {
        printf("%s: %zu of %d presses typed\n", what, us.size(), count);
        return 1;
    }
    std::sort(us.begin(), us.end());
    const size_t p99 = (us.size() * 99 + 99) / 100 - 1;  // the smallest delay not beaten by 99 %
    printf("%s over %d presses: median %.2f ms, p99 %.2f ms, worst %.2f ms\n", what, count,
           double(us[us.size() / 2]) / 1000, double(us[p99]) / 1000, double(us.back()) / 1000);
    return 0;
}

// Median, p99 and worst of `us` (not empty), in ms, as report() prints them.
void spread(const char *what, std::vector<long> us) {
    std::sort(us.begin(), us.end());
    const size_t p99 = (us.size() * 99 + 99) / 100 - 1;
    printf(" %s median %.2f, p99 %.2f, worst %.2f ms;", what, double(us[us.size() / 2]) / 1000, double(us[p99]) / 1000,
           double(us.back()) / 1000);
}

// Where each press's time went: from the pull to the daemon's write of the key (its wake-up on the
// edge and its sample), and from that write to this reader's read (the reader's own wake-up); the
// slowest presses one by one, with the monotonic instant of their pull.
void split(std::vector<press_times> t) {
    std::vector<long> written, read;
    for (const press_times &p : t) {
        if (p.written < p.pulled || p.written > p.arrived) return;  // no usable time stamps
        written.push_back(p.written - p.pulled);
        read.push_back(p.arrived - p.written);
    }
    printf("press split:");
    spread("pull to the key's write", written);
    spread("write to its read", read);
    printf("\n");
    std::sort(t.begin(), t.end(),
              [](const press_times &a, const press_times &b) { return a.arrived - a.pulled > b.arrived - b.pulled; });
    for (size_t i = 0; i < t.size() && i < 5; ++i)
        printf("slow press at %ld us: %.2f ms, written after %.2f ms, read %.2f ms after that\n", t[i].pulled,
               double(t[i].arrived - t[i].pulled) / 1000, double(t[i].written - t[i].pulled) / 1000,
               double(t[i].arrived - t[i].written) / 1000);
}

int latency(int fd, const char *path, int count) {
    // The input core stamps each event when the daemon's write reaches it; on this clock, ours.
    int clock = CLOCK_MONOTONIC;
    const bool stamped = ioctl(fd, EVIOCSCLOCKID, &clock) == 0;
    std::vector<press_times> times;
    const int r = report("press latency", presses(fd, path, count, key_arrived, &times), count);
    if (stamped && r == 0) split(times);
    return r;
}

// The trivial reader: woken by the line's edge, it sends the time it woke at.
[[noreturn]] void edge_reader(int line_fd, int out) {
    for (;;) {
        pollfd p = {line_fd, POLLIN, 0};
        if (poll(&p, 1, -1) <= 0) continue;
        const long t = now_us();
        std::array<gpio_v2_line_event, 16> events{};
        if (read(line_fd, events.data(), sizeof events) <= 0) _exit(1);
        if (write(out, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) _exit(1);
    }
}

// The reader's wake-up for an edge: the instant it sent, not that of this read.
long edge_arrived(int fd, int) {
    pollfd p = {fd, POLLIN, 0};
    long woke = -1;
    if (poll(&p, 1, int(press_timeout_ms)) <= 0) return -1;
    return read(fd, &woke, sizeof woke) == static_cast<ssize_t>(sizeof woke) ? woke : -1;
}

int reference(const char *chip, int line, const char *path, int count) {
    const int cfd = open(chip, O_RDONLY);
    if (cfd < 0) {
        perror(chip);
        return 2;
    }
    gpio_v2_line_request req{};
    req.offsets[0] = unsigned(line);
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    snprintf(req.consumer, sizeof req.consumer, "idleprobe");
    if (ioctl(cfd, GPIO_V2_GET_LINE_IOCTL, &req) < 0) {
        perror("GPIO_V2_GET_LINE_IOCTL");
        return 2;
    }
    close(cfd);
    std::array<int, 2> fds{};
    if (pipe(fds.data()) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(fds[0]);
        edge_reader(req.fd, fds[1]);
    }
    close(fds[1]);
    close(req.fd);
    usleep(100000);  // the reader asleep in poll()
    const std::vector<long> us = presses(fds[0], path, count, edge_arrived);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return report("reference: edge reader woken", us, count);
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

// Sleep until the monotonic instant `at`, in us: the flips of a train keep their spacing.
void sleep_until_us(long at) {
    const timespec t{time_t(at / 1000000), long(at % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// One bouncing change of the contact: the line flips between the two pulls, 50 us to 1 ms
// apart, within 5 ms, and ends at `closed`. On one CPU each flip may let the daemon run
// before the next, so the 5 ms are kept on the clock, not by the planned gaps alone.
// How long the train took, in us.
long bounce_train(const char *path, bool closed) {
    const int flips = 2 + rand() % 19;
    const long start = now_us();
    long at = start;
    bool now_closed = closed;
    for (int n = 0; n < flips && at <= start + 5000 && now_us() <= start + 5000; ++n) {
        sleep_until_us(at);
        pull(path, !now_closed);
        now_closed = !now_closed;
        at += 50 + rand() % 951;
    }
    // Started towards `closed`: an odd count of changes ends there.
    if (now_closed == closed) pull(path, !closed);
    return now_us() - start;
}

// A train the emulator stretched past the lock-out (8 ms, the low-latency
// default; the default debounce's commit takes as long) is no bounce a
// contact makes: its actuation is counted, not judged.
constexpr long stretched_us = 8000;

int bounce(int fd, unsigned seed, int count, const char *path) {
    srand(seed);
    int presses_seen = 0;
    int releases_seen = 0;
    int wrong = 0;
    int stretched = 0;
    int first_wrong = -1;
    long longest = 0;
    for (int i = 0; i < count; ++i) {
        Tally closing;
        Tally opening;
        const long closing_us = bounce_train(path, true);
        collect(fd, 25 + rand() % 21, closing);
        const long opening_us = bounce_train(path, false);
        collect(fd, 25 + rand() % 21, opening);
        longest = std::max(longest, std::max(closing_us, opening_us));
        presses_seen += closing.downs + opening.downs;
        releases_seen += closing.ups + opening.ups;
        if (closing_us > stretched_us || opening_us > stretched_us) {
            ++stretched;
        } else if (closing.downs != 1 || closing.ups != 0 || opening.downs != 0 || opening.ups != 1) {
            ++wrong;
            if (first_wrong < 0) first_wrong = i;
        }
    }
    Tally late;
    collect(fd, settle_ms, late);
    printf(
        "bounce: %d actuations, %d presses, %d releases, longest train %.2f ms, %d stretched past %ld ms and "
        "not judged, %d not exactly one press then one release",
        count, presses_seen + late.downs, releases_seen + late.ups, double(longest) / 1000, stretched,
        stretched_us / 1000, wrong);
    if (first_wrong >= 0) printf(" (first: actuation %d)", first_wrong);
    printf("\n");
    // Judged on at least nine in ten, or the host was too loaded to tell.
    return wrong == 0 && late.downs == 0 && late.ups == 0 && stretched * 10 <= count ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "ctxt") == 0) return ctxt(argv[2], atoi(argv[3]));
    if (argc == 6 && strcmp(argv[1], "reference") == 0)
        return reference(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]));
    if (argc >= 5) {
        const int fd = open_named(argv[2]);
        if (fd < 0) {
            fprintf(stderr, "idleprobe: no input device named '%s'\n", argv[2]);
            return 2;
        }
        if (argc == 5 && strcmp(argv[1], "latency") == 0) return latency(fd, argv[3], atoi(argv[4]));
        if (argc == 6 && strcmp(argv[1], "bounce") == 0)
            return bounce(fd, unsigned(atoi(argv[3])), atoi(argv[4]), argv[5]);
        if (argc >= 6 && strcmp(argv[1], "stress") == 0)
            return stress(fd, unsigned(atoi(argv[3])), atoi(argv[4]), argv + 5, argc - 5);
    }
    fprintf(stderr,
            "usage: idleprobe ctxt PID SECONDS | latency NAME PULL COUNT | reference CHIP LINE PULL COUNT\n"
            "       | stress NAME SEED COUNT PULL... | bounce NAME SEED COUNT PULL\n");
    return 2;
}
