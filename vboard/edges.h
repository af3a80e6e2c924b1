// SPDX-License-Identifier: MIT
// Edges: what the kernel tells a program when a pin moves. Line requests
// made with edge flags queue event records; sysfs pins whose "edge" file is
// set report POLLPRI on "value" until it is read again; poll() sleeps on
// both in virtual time. A board offers them with `edges on`, or accepts
// them and never delivers one with `edges lost` (QEMU's emulated Pis); by
// default it has none: edge requests are refused and sysfs has no "edge".
#pragma once
#include <cstddef>
#include <cstdint>

namespace vb {

struct Dev;

enum EdgeMode : uint8_t { em_none, em_on, em_lost };

constexpr int max_queued_edges = 32;

// One queued event record of a line request.
struct QueuedEdge {
    uint64_t t;  // virtual ns
    uint32_t line_seqno;
    uint8_t index;  // position of the line in the request
    uint8_t rising;
    uint8_t pad[2];
};

// Board-wide state (a member of Board).
struct Edges {
    uint8_t mode;  // EdgeMode
    uint8_t pad[3];
    uint32_t rising;     // sysfs: GPIOs whose "edge" reports rising edges
    uint32_t falling;    // ... and falling edges
    uint32_t delivered;  // edges reported to a line request or a sysfs pin
    uint32_t notes[32];  // sysfs: edges reported per GPIO so far
};

// Parse the words after `edges` ("on" or "lost"); false when unknown.
bool edges_parse(const char *word, uint8_t &mode);
// The board's levels went from `before` to `after`: report the edges (lock held).
void edges_levels(uint32_t before, uint32_t after);
// Whether a line request may ask for edges; 0 or -errno as the kernel answers.
long edges_request(uint64_t flags);
// A line request's read: whole event records, oldest first; -errno as the kernel.
long edges_line_read(Dev &d, void *buf, size_t n);
// A write to a pin's "edge" file; n or -EINVAL.
long edges_sysfs_write(Dev &d, const void *buf, size_t n);
// A read of a pin's "value" file at `offset`: the level as text; a read from the start re-arms it.
long edges_value_read(Dev &d, void *buf, size_t n, int64_t offset);
// What poll() finds on an open device for `events`: its revents.
short edges_revents(const Dev &d, short events);
// Whether the sysfs files of an exported pin include "edge" and "value".
bool edges_sysfs_files();

}  // namespace vb
