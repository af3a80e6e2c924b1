// SPDX-License-Identifier: MIT
// The wait between polls on a line request with edges: where the idle sleep
// ends (an edge, the check instant, a signal, a failing source) and when the
// edges are given up. The rig's clock moves only as the waits say.
#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "edges.h"
#include "idle.h"
#include "padscan.h"
#include "rig.h"

using Lines = std::vector<std::string>;
using rig::all_high;
using rig::PollReply;

namespace {

constexpr PollReply nothing{-1, 0, 0};  // the poll times out at its bound
constexpr PollReply edge_now{0, POLLIN, 0};
const uint32_t pressed = rig::low(all_high, {5});

// The Pi 5's controller through a request the chip grants edges for, with `replies` to its polls.
rig::Board edge_board(std::vector<PollReply> replies, int events_errno = 0) {
    rig::Board b = rig::pi5({5});
    b.edge_errno = 0;
    b.events_errno = events_errno;
    b.waits.on = true;
    b.waits.replies = std::move(replies);
    return b;
}

// Set up and let the first commit come: idle, with no press needed to trust the edges.
void settle() {
    rig::init();
    rig::polls(3, all_high);
}

void note_after() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    rig::note("at %lld edges %s", static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000,
              edges_available() ? "on" : "off");
}

// The waits, the log lines and where the clock stands.
Lines waits(const rig::Outcome &o) {
    Lines r;
    for (const std::string &line : o.log)
        if (line.rfind("poll ", 0) == 0 || line.rfind("sleep ", 0) == 0 || line.rfind("at ", 0) == 0 ||
            line.find(" L ") != std::string::npos)
            r.push_back(line);
    return r;
}

// The first wait after the first commit: the drain that finds no edge, then the sleep on them.
const Lines asleep = {"poll 0 ms at 0", "poll 1000 ms at 0"};

struct WaitCase {
    const char *name;
    PollReply reply;   // how the idle sleep's poll ends
    int events_errno;  // how reading the request's event records fails, 0 not
    Lines after;       // what follows it
};
void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class IdleWait : public testing::TestWithParam<WaitCase> {};

TEST_P(IdleWait, EndsOnTheGridOrAtOnce) {
    const WaitCase &c = GetParam();
    const rig::Outcome o = rig::run(edge_board({nothing, c.reply}, c.events_errno), [] {
        settle();
        padscan_wait();
        note_after();
    });
    ASSERT_EQ(o.status, 0);
    Lines want = asleep;
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(waits(o), want);
}

const WaitCase wait_cases[] = {
    // An edge: the poll comes on the 4 ms grid the polls would have run on.
    {"EdgeEarlyInAStep", {300, POLLIN, 0}, 0, {"sleep to 4000", "at 4000 edges on"}},
    {"EdgeMidStep", {5500, POLLIN, 0}, 0, {"sleep to 8000", "at 8000 edges on"}},
    {"EdgeOnAStep", {8000, POLLIN, 0}, 0, {"at 8000 edges on"}},
    // Nothing for a second: the check sample, at once.
    {"TimeOutIsTheCheckInstant", nothing, 0, {"at 1000000 edges on"}},
    {"TimeOutEndingLateIsStillTheCheck", {1003000, 0, 0}, 0, {"at 1003000 edges on"}},
    {"Signal", {200, 0, EINTR}, 0, {"at 200 edges on"}},
    // A source that fails cannot be slept on again, and says so once.
    {"ChipGone",
     {200, POLLHUP | POLLERR, 0},
     ENODEV,
     {"3 L 4 GPIO edges failed on /dev/gpiochip2 (No such device): polling every 4 ms.", "at 200 edges off"}},
    {"SourceHungUp",
     {200, POLLHUP, 0},
     0,
     {"3 L 4 GPIO edges failed on /dev/gpiochip2 (hung up): polling every 4 ms.", "at 200 edges off"}},
    {"SourceErrs",
     {200, POLLERR, 0},
     EIO,
     {"3 L 4 GPIO edges failed on /dev/gpiochip2 (Input/output error): polling every 4 ms.", "at 200 edges off"}},
    {"SourceInvalid",
     {200, POLLNVAL, 0},
     EBADF,
     {"3 L 4 GPIO edges failed on /dev/gpiochip2 (Bad file descriptor): polling every 4 ms.", "at 200 edges off"}},
    {"PollFails",
     {200, 0, EIO},
     0,
     {"3 L 4 GPIO edges failed on poll (Input/output error): polling every 4 ms.", "at 200 edges off"}},
};
INSTANTIATE_TEST_SUITE_P(Idle, IdleWait, testing::ValuesIn(wait_cases),
                         [](const testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

// An edge whose records cannot be read: found by the drain before the next
// sleep, which then is the 4 ms of polling.
TEST(IdleWait, AnUnreadableEdgeGivesEdgesUpAtTheNextDrain) {
    const rig::Outcome o = rig::run(edge_board({nothing, {300, POLLIN, 0}, edge_now}, EIO), [] {
        settle();
        padscan_wait();  // the edge wakes it
        rig::poll(all_high);
        padscan_wait();  // the drain reads it, and fails
        note_after();
    });
    ASSERT_EQ(o.status, 0);
    Lines want = asleep;
    want.insert(want.end(), {"sleep to 4000", "poll 0 ms at 4000",
                             "4 L 4 GPIO edges failed on /dev/gpiochip2 (Input/output error): polling every 4 ms.",
                             "at 4000 edges off"});
    EXPECT_EQ(waits(o), want);
}

// A change that the check sample finds, with or without its edge a step later.
TEST(IdleCheck, AChangeWithoutItsEdgeTurnsEdgesOffOneStepLater) {
    for (const bool edge : {true, false}) {
        SCOPED_TRACE(edge ? "edge reported" : "edge missing");
        const PollReply late = edge ? edge_now : nothing;
        const rig::Outcome o = rig::run(edge_board({nothing, nothing, nothing, late}), [] {
            settle();
            padscan_wait();  // times out at the check instant
            rig::poll(pressed);
            padscan_wait();  // the check sample's change asks for its edge
            rig::poll(pressed);
            padscan_wait();  // and asks again a step later
            note_after();
        });
        ASSERT_EQ(o.status, 0);
        Lines want = asleep;
        want.insert(want.end(), {"poll 0 ms at 1000000", "poll 0 ms at 1000000"});
        if (edge)
            want.insert(want.end(), {"at 1000000 edges on"});
        else
            want.insert(want.end(), {"5 L 4 GPIO edges are not reported on this board: polling every 4 ms.",
                                     "at 1000000 edges off"});
        EXPECT_EQ(waits(o), want);
    }
}

}  // namespace
