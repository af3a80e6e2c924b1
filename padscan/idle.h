// SPDX-License-Identifier: MIT
// The wait between two polls (the edge sources it sleeps on: edges.h).
//
// Where the kernel grants edges, from the first commit on, while nothing is
// in motion the loop sleeps until an edge, a signal or a check instant (250
// polls on), then polls on the grid it would have polled on, so every key
// comes at the poll it always came at. A change found by a check sample
// whose edge is still missing a step later ends the sleeping for the run,
// with one log line; so does a source that fails (its own line).
//
// Low latency: the wait sleeps until an edge, a lock-out's end, a repeat
// step or the check instant, not on the 4 ms grid; without edges, and while
// a check sample's change waits for its edge, it samples at least every
// millisecond, and a change whose edge is missing a millisecond later ends
// the sleeping as above.
#pragma once

// Sleep until the next poll is due: 4 ms, or while idle until an edge, a signal or a check instant.
void padscan_wait();
// Let the idle sleep end as soon as `fd` turns readable (signals noted: daemonSignalFd, the daemon's to
// close); -1 for none.
void padscan_wake_on(int fd);
