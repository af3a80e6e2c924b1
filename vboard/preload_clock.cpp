// SPDX-License-Identifier: MIT
// Clock and sleeps: every clock reads the board's virtual time, and every
// sleep hands the baton on until the board's clock reaches its end.
#include "preload.h"

using namespace vb;
using namespace vb::pl;

namespace vb::pl {

// Answers the program's clock reads and sleeps from the board's virtual time. A read adds the
// board's nanosecond counter to a fixed base second, so one counter serves all the virtual clocks.
// Sleeps on the board end in vsleep, which records a wake time, hands the baton on and returns
// once this process has it again, either at its time or cut short. The C entry points around it
// convert units and error conventions, and use the real C library while the process is not active
// on the board.
uint64_t vnow() { return ctx.b->clock; }

}  // namespace vb::pl

namespace {

// Clocks not listed, such as the CPU-time clocks, are left to the real C library.
bool virtual_clock(clockid_t c) {
    return c == CLOCK_REALTIME || c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_REALTIME_COARSE ||
           c == CLOCK_MONOTONIC_COARSE || c == CLOCK_BOOTTIME || c == CLOCK_REALTIME_ALARM ||
           c == CLOCK_BOOTTIME_ALARM || c == CLOCK_TAI;
}

// CLOCK_TAI shares the realtime base, so it reads the same, with no leap-second offset. Absolute
// sleeps subtract this same base, which keeps their deadlines in step with the times the program
// has read.
int64_t clock_base_sec(clockid_t c) {
    return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE || c == CLOCK_REALTIME_ALARM || c == CLOCK_TAI
               ? epoch_sec
               : monotonic_base_sec;
}

void vclock(clockid_t c, int64_t *sec, long *nsec) {
    uint64_t t = vnow();
    *sec = clock_base_sec(c) + int64_t(t / 1000000000u);
    *nsec = long(t % 1000000000u);
}

// Sleep `ns` of virtual time; EINTR when a signal cut it short.
int vsleep(uint64_t ns, uint64_t *remaining) {
    // Callers must have checked active and me(), since m is used below without a test. The guard's
    // destructor restores the signal mask, so the handler of a signal still pending then runs
    // before the wrapper returns.
    Guard g;
    end_wake();
    Proc *m = me();
    if (remaining) *remaining = 0;
    // A signal armed for this moment cuts the sleep before it begins, so the whole of ns is
    // reported as remaining.
    if (m->armed_sig && m->armed_at == during_sleep) {
        fire_armed(during_sleep);
        if (remaining) *remaining = ns;
        return EINTR;
    }
    check_page();
    fire_armed_pins();
    Board &b = *ctx.b;
    // Fixed before the baton goes, because the shared clock can move on while other processes run.
    uint64_t target = b.clock + ns;
    m->wake = target;
    m->state = p_sleeping;
    // Cleared before handing over, so that an earlier interruption cannot end this sleep.
    m->interrupted = 0;
    schedule();
    acquire();
    if (m->interrupted) {
        m->interrupted = 0;
        // A 10 ms sleep begun at 100 ms and cut at 104 ms leaves 6 ms. The test keeps the unsigned
        // subtraction from wrapping once the clock is past the target.
        if (remaining) *remaining = target > b.clock ? target - b.clock : 0;
        return EINTR;
    }
    return 0;
}

int do_clock_nanosleep(clockid_t c, int flags, int64_t sec, long nsec, int64_t *rsec, long *rnsec) {
    if (nsec < 0 || nsec >= 1000000000L || sec < 0) return EINVAL;
    uint64_t ns = uint64_t(sec) * 1000000000u + uint64_t(nsec);
    if (flags & TIMER_ABSTIME) {
        // Turns a deadline into a duration: with a base of 1000 s, a deadline of 1005 s and the
        // board at 3 s, target is 5 s and ns 2 s. A deadline already past gives 0, yet still goes
        // through vsleep and so hands the baton on.
        int64_t ns_base = clock_base_sec(c) * 1000000000;
        int64_t target = int64_t(ns) - ns_base;
        ns = target > int64_t(vnow()) ? uint64_t(target) - vnow() : 0;
    }
    uint64_t rem = 0;
    int r = vsleep(ns, &rem);
    // An absolute sleep reports no remainder, as in POSIX: the caller can repeat the call with the
    // same deadline.
    if (r && rsec && !(flags & TIMER_ABSTIME)) {
        *rsec = int64_t(rem / 1000000000u);
        *rnsec = long(rem % 1000000000u);
    }
    return r;
}

}  // namespace

extern "C" {

int usleep(useconds_t us) {
    if (!active || !me()) {
        // tv_nsec has to stay below one second, so 1500000 us is split into 1 s and 500000000 ns.
        struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
        return real.nanosleep(&ts, nullptr);
    }
    if (vsleep(uint64_t(us) * 1000u, nullptr) == EINTR) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

unsigned int sleep(unsigned int s) {
    if (!active || !me()) {
        struct timespec ts = {time_t(s), 0};
        real.nanosleep(&ts, &ts);
        return 0;
    }
    uint64_t rem = 0;
    // The remainder is rounded to the nearest second: 2.5 s left gives 3, 2.4 s gives 2.
    if (vsleep(uint64_t(s) * 1000000000u, &rem) == EINTR)
        return unsigned(rem / 1000000000u + (rem % 1000000000u >= 500000000u ? 1 : 0));
    return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (!active || !me()) return real.nanosleep(req, rem);
    if (!req) {
        errno = EINVAL;
        return -1;
    }
    int64_t rs = 0;
    long rn = 0;
    // A relative sleep: the same as clock_nanosleep's, with the errno convention.
    const int r = do_clock_nanosleep(CLOCK_MONOTONIC, 0, int64_t(req->tv_sec), req->tv_nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->tv_sec = time_t(rs);
        rem->tv_nsec = rn;
    }
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int clock_nanosleep(clockid_t c, int flags, const struct timespec *req, struct timespec *rem) {
    // Testing the member only looks the symbol up, whereas calling it while null would stop the
    // run; hence ENOSYS for a C library without it.
    if (!active || !me() || !virtual_clock(c))
        return real.clock_nanosleep ? real.clock_nanosleep(c, flags, req, rem) : ENOSYS;
    int64_t rs = 0;
    long rn = 0;
    int r = do_clock_nanosleep(c, flags, int64_t(req->tv_sec), req->tv_nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->tv_sec = time_t(rs);
        rem->tv_nsec = rn;
    }
    // This call returns its error number directly, where nanosleep sets errno and returns -1.
    return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
    if (!active) return real.gettimeofday(tv, tz);
    count_call(ck_gettimeofday);
    // volatile keeps the compiler from dropping the null test on the strength of that declaration.
    struct timeval *volatile out = tv;  // declared non-null, yet callers pass null
    if (out) {
        int64_t s;
        long ns;
        vclock(CLOCK_REALTIME, &s, &ns);
        out->tv_sec = time_t(s);
        out->tv_usec = suseconds_t(ns / 1000);
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
}

int clock_gettime(clockid_t c, struct timespec *ts) {
    // Counted before the test below, so reads of clocks that are not virtual count too while the
    // library is active.
    count_call(ck_clock_gettime);
    if (!active || !virtual_clock(c)) return real.clock_gettime(c, ts);
    int64_t s;
    long ns;
    vclock(c, &s, &ns);
    ts->tv_sec = time_t(s);
    ts->tv_nsec = ns;
    // Comes last so that ts is complete before a signal can arrive; -1 because the call names no
    // descriptor.
    at_call(c_clock_gettime, -1);
    return 0;
}

time_t time(time_t *t) {
    if (!active) return real.time(t);
    count_call(ck_time);
    // Uses the same base as CLOCK_REALTIME, so the seconds agree with gettimeofday.
    time_t v = time_t(epoch_sec + int64_t(vnow() / 1000000000u));
    if (t) *t = v;
    return v;
}

// 32-bit builds with 64-bit time: the same calls under their time64 names.
#if __SIZEOF_LONG__ == 4
int __nanosleep64(const vb_ts64 *req, vb_ts64 *rem) {
    if (!active || !me()) return real.nanosleep64 ? real.nanosleep64(req, rem) : -1;
    if (!req) {
        errno = EINVAL;
        return -1;
    }
    int64_t rs = 0;
    long rn = 0;
    const int r = do_clock_nanosleep(CLOCK_MONOTONIC, 0, req->sec, long(req->nsec), &rs, &rn);
    if (r == EINTR && rem) {
        rem->sec = rs;
        // The remainder's nanoseconds stay below 1000000000, so they fit 32 bits.
        rem->nsec = int32_t(rn);
        rem->pad = 0;
    }
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int __clock_nanosleep_time64(clockid_t c, int flags, const vb_ts64 *req, vb_ts64 *rem) {
    if (!active || !me() || !virtual_clock(c))
        return real.clock_nanosleep64 ? real.clock_nanosleep64(c, flags, req, rem) : ENOSYS;
    int64_t rs = 0;
    long rn = 0;
    int r = do_clock_nanosleep(c, flags, req->sec, req->nsec, &rs, &rn);
    if (r == EINTR && rem) {
        rem->sec = rs;
        rem->nsec = int32_t(rn);
        rem->pad = 0;
    }
    return r;
}

int __clock_gettime64(clockid_t c, vb_ts64 *ts) {
    count_call(ck_clock_gettime);
    if (!active || !virtual_clock(c)) return real.clock_gettime64 ? real.clock_gettime64(c, ts) : -1;
    int64_t s;
    long ns;
    vclock(c, &s, &ns);
    // Stored without a cast to time_t, as this field can hold seconds past 2038 that a 32-bit
    // time_t cannot.
    ts->sec = s;
    ts->nsec = int32_t(ns);
    ts->pad = 0;
    at_call(c_clock_gettime, -1);
    return 0;
}

int __gettimeofday64(vb_tv64 *tv, void *tz) {
    if (!active) return real.gettimeofday64 ? real.gettimeofday64(tv, tz) : -1;
    count_call(ck_gettimeofday);
    if (tv) {
        int64_t s;
        long ns;
        vclock(CLOCK_REALTIME, &s, &ns);
        tv->sec = s;
        tv->usec = ns / 1000;
    }
    if (tz) memset(tz, 0, sizeof(struct timezone));
    return 0;
}

int64_t __time64(int64_t *t) {
    if (!active) return real.time64 ? real.time64(t) : -1;
    count_call(ck_time);
    int64_t v = epoch_sec + int64_t(vnow() / 1000000000u);
    if (t) *t = v;
    return v;
}
#endif

}  // extern "C"
