// SPDX-License-Identifier: MIT
// Edge sources: what tells the scanner that a pin moved, so that it may
// sleep while nothing does.
//
// - A line request on the GPIO character device made with both edge flags:
//   its descriptor becomes readable with one event record per edge.
// - Exported sysfs pins (register block sources): each pin's "edge" file set
//   to "both", and poll(POLLPRI) on its "value" file, which a read re-arms.
//   A pin without an "edge" file (no interrupt for it) leaves none at all.
// Without a source for every configured pin there are none, and the
// scanner polls every 4 ms.
//
// A source that fails once set up (a "value" file whose pin someone
// unexported, a line request whose chip went away) is given up like one
// that never reports: edges are off for the rest of the run, and
// edges_failure says why, once.
//
// Descriptors: the line request is pinsource's (it closes it), lent here by
// padscan_init; edges never closes it. The sysfs "value" files are opened
// and closed here (edges_disable). The wake descriptor is the daemon's.
#pragma once

// Use the line request `fd` of the chip at `path`, made with both edge flags, as the edge source; its
// owner closes it.
void edges_use_request(int fd, const char *path);
// Set every exported pin of `numbers` (sysfs numbers) to report both edges; true when all could.
bool edges_use_sysfs(const unsigned *numbers, int n);
// Whether an edge source is set up and not given up.
bool edges_available();
// Consume every edge reported so far (the kernel keeps what comes after).
void edges_drain();
// After edges_wait gave an edge: consume what it reported, without asking again first.
void edges_take();
// Whether an edge is reported and not yet consumed, without waiting.
bool edges_reported();
// Let `fd` end every sleep once it turns readable (the daemon's signal pipe); -1 for none.
void edges_wake_on(int fd);
// How a sleep on the edge sources ended.
enum class edge_wait {
    edge,     // an edge is reported: edges_take consumes it
    timeout,  // `timeout_ms` passed without one
    woken,    // a signal, or the wake descriptor turned readable
    failed,   // a source failed: edges are off for the rest of the run
};
// Sleep until an edge is reported, `timeout_ms` passed, a signal or the wake descriptor.
edge_wait edges_wait(int timeout_ms);
// Stop trusting edges for the rest of the run; the sysfs value files are closed.
void edges_disable();
// Once after a source failed and edges went off: what failed and why ("PATH (error)"); else null.
const char *edges_failure();
