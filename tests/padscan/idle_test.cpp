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
rig::Board edge_board(std::vector<PollReply> replies) {
    rig::Board b = rig::pi5({5});
    b.edge_errno = 0;
    b.waits.on = true;
    b.waits.replies = std::move(replies);
    return b;
}

// Set up, press the button with its edge reported (edges proven), and let it settle: idle.
void settle() {
    rig::init();
    rig::polls(3, all_high);
    rig::poll(pressed);
    padscan_wait();  // the change asks for its edge: the first reply
    rig::polls(3, pressed);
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

// Before every idle sleep: the edge that proved them, then the drain that finds none.
const Lines proven = {"poll 0 ms at 0", "poll 0 ms at 0", "poll 1000 ms at 0"};

struct WaitCase {
    const char *name;
    PollReply reply;  // how the idle sleep's poll ends
    Lines after;      // what follows it
};
void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class IdleWait : public testing::TestWithParam<WaitCase> {};

TEST_P(IdleWait, EndsOnTheGridOrAtOnce) {
    const WaitCase &c = GetParam();
    const rig::Outcome o = rig::run(edge_board({edge_now, nothing, c.reply}), [] {
        settle();
        padscan_wait();
        note_after();
    });
    ASSERT_EQ(o.status, 0);
    Lines want = proven;
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(waits(o), want);
}

const WaitCase wait_cases[] = {
    // An edge: the poll comes on the 4 ms grid the polls would have run on.
    {"EdgeEarlyInAStep", {300, POLLIN, 0}, {"sleep to 4000", "at 4000 edges on"}},
    {"EdgeMidStep", {5500, POLLIN, 0}, {"sleep to 8000", "at 8000 edges on"}},
    {"EdgeOnAStep", {8000, POLLIN, 0}, {"at 8000 edges on"}},
    // Nothing for a second: the check sample, at once.
    {"TimeOutIsTheCheckInstant", nothing, {"at 1000000 edges on"}},
    {"TimeOutEndingLateIsStillTheCheck", {1003000, 0, 0}, {"at 1003000 edges on"}},
    {"Signal", {200, 0, EINTR}, {"at 200 edges on"}},
    // A source that fails cannot be slept on again.
    {"SourceHungUp", {200, POLLHUP, 0}, {"at 200 edges off"}},
    {"SourceInvalid", {200, POLLNVAL, 0}, {"at 200 edges off"}},
    {"PollFails", {200, 0, EIO}, {"at 200 edges off"}},
};
INSTANTIATE_TEST_SUITE_P(Idle, IdleWait, testing::ValuesIn(wait_cases),
                         [](const testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

// A change that the check sample finds, with or without its edge a step later.
TEST(IdleCheck, AChangeWithoutItsEdgeTurnsEdgesOffOneStepLater) {
    for (const bool edge : {true, false}) {
        SCOPED_TRACE(edge ? "edge reported" : "edge missing");
        const PollReply late = edge ? edge_now : nothing;
        const rig::Outcome o = rig::run(edge_board({edge_now, nothing, nothing, nothing, late}), [] {
            settle();
            padscan_wait();  // times out at the check instant
            rig::poll(all_high);
            padscan_wait();  // the check sample's change asks for its edge
            rig::poll(all_high);
            padscan_wait();  // and asks again a step later
            note_after();
        });
        ASSERT_EQ(o.status, 0);
        Lines want = proven;
        want.insert(want.end(), {"poll 0 ms at 1000000", "poll 0 ms at 1000000"});
        if (edge)
            want.insert(want.end(), {"at 1000000 edges on"});
        else
            want.insert(want.end(), {"9 L 4 GPIO edges are not reported on this board: polling every 4 ms.",
                                     "at 1000000 edges off"});
        EXPECT_EQ(waits(o), want);
    }
}

}  // namespace
