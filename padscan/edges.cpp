// SPDX-License-Identifier: MIT
// Edge sources: the line request's event records, or the sysfs pins'
// POLLPRI on "value"; only ever asked while the scanner is idle.
#include "edges.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <unistd.h>

#include "sysfs.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int max_sources = 32;      // one value file per GPIO 0..31
constexpr int events_per_read = 16;  // event records taken per read while draining
constexpr int max_drain_reads = 64;  // bounds a drain against a line that never settles
constexpr char pin_dir_fmt[] = "/sys/class/gpio/gpio%u";
constexpr char edge_fmt[] = "/sys/class/gpio/gpio%u/edge";
constexpr char value_fmt[] = "/sys/class/gpio/gpio%u/value";

std::array<pollfd, max_sources + 1> sources{};  // the edge sources, then room for the wake descriptor
std::array<unsigned, max_sources> pins{};       // sysfs: the number of each value file's pin
int nsources = 0;
int wake_fd = -1;           // readable once a signal was noted: a sleep must not begin past it
bool line_request = false;  // sources[0] is the level source's own request
bool trusted = false;
const char *request_path = "";
std::array<char, 96> failure{};  // what failed, until edges_failure hands it on
bool failure_noted = false;

// Only a pin that can raise an interrupt has an "edge" file; listing the
// directory asks without touching the pin.
bool has_edge_file(unsigned number) {
    std::array<char, 48> dir{};
    snprintf(dir.data(), dir.size(), pin_dir_fmt, number);
    bool found = false;
    sysfs_list(
        dir.data(),
        [](const char *name, void *context) {
            *static_cast<bool *>(context) = strcmp(name, "edge") == 0;
            return !*static_cast<bool *>(context);
        },
        &found);
    return found;
}

// Reading "value" from its start is what clears a reported edge. Once the pin
// is unexported its file reports at once, for ever, and the read fails.
bool rearm(int fd) {
    std::array<char, 8> buf{};
    return lseek(fd, 0, SEEK_SET) == 0 && read(fd, buf.data(), buf.size()) >= 0;
}

void close_sysfs() {
    for (int i = 0; i < nsources; ++i) close(sources[static_cast<size_t>(i)].fd);
    nsources = 0;
}

// Wait up to `timeout_ms` (0: not at all) for the sources, and with `wake` the wake descriptor, to
// report; how many did, or -1.
int pending(int timeout_ms, bool wake) {
    for (int i = 0; i < nsources; ++i) sources[static_cast<size_t>(i)].revents = 0;
    int n = nsources;
    if (wake && wake_fd >= 0) sources[static_cast<size_t>(n++)] = pollfd{wake_fd, POLLIN, 0};
    return poll(sources.data(), static_cast<nfds_t>(n), timeout_ms);
}

// The kernel marks a sysfs notification with POLLERR beside POLLPRI, and a
// removed file with both: only the re-arm tells the two apart.
bool reported(const pollfd &p) { return (p.revents & (line_request ? POLLIN : POLLPRI | POLLERR)) != 0; }

// Give the edges up for the run, noting the source that failed and why.
void give_up(const char *source, const char *why) {
    snprintf(failure.data(), failure.size(), "%s (%s)", source, why);
    failure_noted = true;
    edges_disable();
}

// Source `i` by its file: the line request's chip, or a pin's value file.
const char *source_name(int i) {
    static std::array<char, 48> path{};
    if (line_request) return request_path;
    snprintf(path.data(), path.size(), value_fmt, pins[static_cast<size_t>(i)]);
    return path.data();
}

// Re-arm value file `i`; false once it failed and edges are off.
bool rearm_source(int i) {
    if (rearm(sources[static_cast<size_t>(i)].fd)) return true;
    const int err = errno;
    give_up(source_name(i), strerror(err));
    return false;
}

// Re-arm every value file that reported; false once one failed and edges are off.
bool rearm_reported() {
    for (int i = 0; i < nsources; ++i)
        if (reported(sources[static_cast<size_t>(i)]) && !rearm_source(i)) return false;
    return true;
}

// One read of the request's event records: the bytes read, 0 when none waited, or -1 once it failed
// and edges are off.
ssize_t read_events() {
    std::array<gpio_v2_line_event, events_per_read> events{};
    const ssize_t r = read(sources[0].fd, events.data(), sizeof events);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EINTR) return 0;
    give_up(request_path, strerror(errno));
    return -1;
}

}  // namespace

void edges_use_request(int fd, const char *path) {
    sources[0] = pollfd{fd, POLLIN, 0};
    nsources = 1;
    line_request = true;
    request_path = path;
    trusted = true;
}

bool edges_use_sysfs(const unsigned *numbers, int n) {
    if (n <= 0 || n > max_sources) return false;
    for (int i = 0; i < n; ++i)
        if (!has_edge_file(numbers[i])) return false;
    for (int i = 0; i < n; ++i) {
        std::array<char, 48> path{};
        snprintf(path.data(), path.size(), edge_fmt, numbers[i]);
        if (sysfs_write(path.data(), "both") != 0) {
            close_sysfs();
            return false;
        }
        snprintf(path.data(), path.size(), value_fmt, numbers[i]);
        const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            close_sysfs();
            return false;
        }
        rearm(fd);
        pins[static_cast<size_t>(nsources)] = numbers[i];
        sources[static_cast<size_t>(nsources++)] = pollfd{fd, POLLPRI, 0};
    }
    line_request = false;
    trusted = true;
    return true;
}

bool edges_available() { return trusted; }

void edges_drain() {
    if (line_request) {
        for (int i = 0; i < max_drain_reads && pending(0, false) > 0 && reported(sources[0]); ++i)
            if (read_events() <= 0) break;
        return;
    }
    if (pending(0, false) > 0) rearm_reported();
}

void edges_take() {
    if (line_request) {
        // The wait saw the descriptor readable, so this read does not block; a full one may leave more.
        if (read_events() == static_cast<ssize_t>(events_per_read * sizeof(gpio_v2_line_event))) edges_drain();
        return;
    }
    rearm_reported();
}

bool edges_reported() {
    if (pending(0, false) <= 0) return false;
    for (int i = 0; i < nsources; ++i)
        if (reported(sources[static_cast<size_t>(i)])) return true;
    return false;
}

void edges_wake_on(int fd) { wake_fd = fd; }

edge_wait edges_wait(int timeout_ms) {
    const int r = pending(timeout_ms, true);
    if (r < 0) {
        if (errno == EINTR) return edge_wait::woken;
        give_up("poll", strerror(errno));  // a source that fails cannot be slept on
        return edge_wait::failed;
    }
    // A signal noted before the sleep began: act on it now, not at the time-out.
    if (wake_fd >= 0 && (sources[static_cast<size_t>(nsources)].revents & POLLIN) != 0) return edge_wait::woken;
    for (int i = 0; i < nsources; ++i) {
        const pollfd &p = sources[static_cast<size_t>(i)];
        if ((p.revents & (POLLNVAL | POLLHUP)) != 0 || (line_request && (p.revents & POLLERR) != 0)) {
            // Consuming it says why; one that still answers is given up all the same.
            if (line_request ? read_events() >= 0 : rearm_source(i)) give_up(source_name(i), "hung up");
            return edge_wait::failed;
        }
        if (reported(p)) return edge_wait::edge;
    }
    return edge_wait::timeout;
}

void edges_disable() {
    trusted = false;
    if (!line_request) close_sysfs();  // the line request stays: it is the level source
}

const char *edges_failure() {
    if (!failure_noted) return nullptr;
    failure_noted = false;
    return failure.data();
}
