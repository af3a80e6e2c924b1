// SPDX-License-Identifier: MIT
// Calls per wake: what each process asks of the C library between two of
// its sleeps (a poll, for a program that polls), counted by kind and kept
// as profiles, each the number of wakes that made exactly those calls.
#pragma once
#include <cstdint>

namespace vb {

// The calls counted, twins (open64, __ioctl_time64, ...) under one name.
enum CallKind : uint8_t {
    ck_open,
    ck_fopen,
    ck_close,
    ck_dup,
    ck_read,
    ck_write,
    ck_ioctl,
    ck_mmap,
    ck_stat,
    ck_access,
    ck_unlink,
    ck_chdir,
    ck_lockf,
    ck_gettimeofday,
    ck_clock_gettime,
    ck_time,
    ck_fork,
    ck_exit,
    ck_getppid,
    ck_setsid,
    ck_kill,
    ck_wait,
    ck_sigprocmask,
    ck_sigaction,
    ck_perror,
    ck_syslog,
    ck_poll,
    ck_pidfd,
    ck_sendto,
    ck_pipe,
    ck_count
};

constexpr int max_profile_calls = 16;
constexpr int max_wake_profiles = 128;

struct WakeProfile {
    uint32_t wakes;  // wakes that made exactly these calls
    uint16_t proc;   // index in Board::procs
    uint8_t ncalls;  // kinds in use below
    uint8_t pad;
    uint8_t kind[max_profile_calls];
    uint32_t count[max_profile_calls];
};

struct Wakes {
    uint32_t nprofiles;
    uint32_t lost;  // wakes that found no room: more kinds, or no profile left
    WakeProfile profiles[max_wake_profiles];
};

struct Proc;

// Name of a call kind as the program calls it.
const char *call_name(CallKind k);
// Count one wake of process `proc` with these calls per kind.
void wakes_add(Wakes &w, int proc, const uint32_t (&calls)[ck_count]);
// One `wakes` trace record per profile, in order of first occurrence, and one for lost wakes.
void wakes_report(const Wakes &w, const Proc *procs);

}  // namespace vb
