// SPDX-License-Identifier: MIT
// Debounce, the change dispatch and the expander line service, as the calls of
// send_gpio_keys that a script of GPLEV0 levels produces. Log lines read
// "<poll> G <pin> <value>", polls counted from 0 after set-up. Every script
// runs on each level source.
#include <gtest/gtest.h>

#include <algorithm>

#include "padscan.h"
#include "rig.h"

using rig::all_high;
using rig::low;
using rig::Segment;
using Lines = std::vector<std::string>;

namespace {

struct ScriptCase {
    const char *name;
    std::vector<int> pins;
    uint32_t xio_lines;
    uint32_t start_level;  // GPLEV0 at set-up
    std::vector<Segment> script;
    Lines calls;
};

constexpr uint32_t p17 = low(all_high, {17});
constexpr uint32_t p4_22 = low(all_high, {4, 22});
constexpr uint32_t p22 = low(all_high, {22});
constexpr uint32_t p17_22 = low(all_high, {17, 22});
constexpr uint32_t noise = 0x5A5A0F0Fu | rig::bit(4) | rig::bit(17) | rig::bit(22);  // unconfigured pins mixed

std::vector<Segment> toggling(int times, uint32_t a, uint32_t b, int run) {
    std::vector<Segment> s;
    for (int i = 0; i < times; ++i) {
        s.push_back({run, a});
        s.push_back({run, b});
    }
    return s;
}

std::vector<Segment> operator+(std::vector<Segment> a, const std::vector<Segment> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<int> three = {4, 17, 22};

const ScriptCase script_cases[] = {
    // Low from poll 10: seen at 10, 11, committed at 12; high from 16, committed at 18.
    {"PressAndReleaseCommitOnThirdPoll",
     three,
     0,
     all_high,
     {{10, all_high}, {6, p17}, {6, all_high}},
     {"12 G 17 1", "18 G 17 0"}},
    {"HeldButtonDispatchedOnce", three, 0, all_high, {{10, all_high}, {60, p17}}, {"12 G 17 1"}},
    // Long steady runs commit nothing again, and still give way to a change on its third poll.
    {"PressAfterLongSteadyRunOnThirdPoll",
     three,
     0,
     all_high,
     {{2000, all_high}, {3, p17}, {2000, p17}, {3, all_high}},
     {"2002 G 17 1", "4005 G 17 0"}},
    // Two low polls are one short: the pin is still reported, with its settled level.
    {"GlitchOfOnePollReportedReleased", three, 0, all_high, {{10, all_high}, {1, p17}, {6, all_high}}, {"13 G 17 0"}},
    {"GlitchOfTwoPollsReportedReleased", three, 0, all_high, {{10, all_high}, {2, p17}, {6, all_high}}, {"14 G 17 0"}},
    {"HeldButtonGlitchingHighReportedPressed",
     three,
     0,
     all_high,
     {{10, all_high}, {10, p17}, {2, all_high}, {10, p17}},
     {"12 G 17 1", "24 G 17 1"}},
    // Every poll differs from the one before: nothing until the level holds, then one call.
    {"ChangingEveryPollNeverCommits",
     three,
     0,
     all_high,
     std::vector<Segment>{{10, all_high}} + toggling(10, p17, all_high, 1),
     {}},
    {"ChangingEveryPollReportedOnceSettled",
     three,
     0,
     all_high,
     std::vector<Segment>{{10, all_high}} + toggling(10, p17, all_high, 1) + std::vector<Segment>{{5, all_high}},
     {"31 G 17 0"}},
    {"ChangingEverySecondPollNeverCommits",
     three,
     0,
     all_high,
     std::vector<Segment>{{10, all_high}} + toggling(10, p17, all_high, 2),
     {}},
    {"TwoButtonsTogetherInAscendingOrder",
     three,
     0,
     all_high,
     {{10, all_high}, {5, p4_22}, {5, all_high}},
     {"12 G 4 1", "12 G 22 1", "17 G 4 0", "17 G 22 0"}},
    // The second edge restarts the count, and both land in one commit.
    {"StaggeredButtonsShareOneCommit",
     three,
     0,
     all_high,
     {{10, all_high}, {1, p22}, {5, p4_22}},
     {"13 G 4 1", "13 G 22 1"}},
    // A pin whose level has held three polls waits one more for the word, then commits alone,
    // however long another pin keeps changing.
    {"SettledPinCommitsAPollLateWhileAnotherMoves",
     three,
     0,
     all_high,
     std::vector<Segment>{{10, all_high}} + toggling(5, p17, p17_22, 1) + toggling(5, all_high, p22, 1) +
         std::vector<Segment>{{5, all_high}},
     {"13 G 17 1", "23 G 17 0", "32 G 22 0"}},
    // An interrupt line waits for no other pin: served from its own third poll to the commit of high.
    {"ExpanderLineCommitsAloneWhileAPinMoves",
     three,
     rig::bit(17),
     all_high,
     std::vector<Segment>{{10, all_high}} + toggling(3, p17, p17_22, 1) + toggling(3, all_high, p22, 1) +
         std::vector<Segment>{{5, all_high}},
     {"12 G 17 1", "13 G 17 1", "14 G 17 1", "15 G 17 1", "16 G 17 1", "17 G 17 1", "24 G 22 0"}},
    {"ButtonHeldAtStartUpGivesOnlyRelease", three, 0, p17, {{10, p17}, {5, all_high}}, {"12 G 17 0"}},
    {"UnconfiguredPinsNeverDispatched",
     three,
     0,
     noise,
     {{10, noise}, {5, noise ^ 0xA5A50000u}, {5, noise}, {5, low(noise, {22})}, {5, low(noise, {22}) ^ 0x0F00F000u}},
     {"22 G 22 1"}},
    {"NoPinsNothingDispatched", {}, 0, 0, {{5, all_high}, {5, 0}, {5, all_high}}, {}},
    // The line is low for three polls; the service runs from its commit until the commit of high.
    {"ExpanderLineServedWhileCommittedLow",
     three,
     rig::bit(17),
     all_high,
     {{10, all_high}, {3, p17}, {10, all_high}},
     {"12 G 17 1", "13 G 17 1", "14 G 17 1"}},
    {"ExpanderLineServedBeforeKeyChanges",
     three,
     rig::bit(17),
     all_high,
     {{10, all_high}, {3, low(all_high, {4, 17, 22})}, {10, low(all_high, {4, 22})}},
     {"12 G 17 1", "12 G 4 1", "12 G 22 1", "13 G 17 1", "14 G 17 1"}},
    {"ExpanderLineLowAtStartUpServedFromFirstCommit",
     three,
     rig::bit(17),
     p17,
     {{5, p17}, {10, all_high}},
     {"2 G 17 1", "3 G 17 1", "4 G 17 1", "5 G 17 1", "6 G 17 1"}},
    {"ExpanderLineHeldLowServedEveryPoll",
     {17},
     rig::bit(17),
     all_high,
     {{3, all_high}, {6, p17}},
     {"5 G 17 1", "6 G 17 1", "7 G 17 1", "8 G 17 1"}},
    // Every pin low from set-up on: the first word is 0, the state before any commit, and still committed.
    {"OnlyPinAnExpanderLineLowAtStartUp", {17}, rig::bit(17), 0, {{5, 0}}, {"2 G 17 1", "3 G 17 1", "4 G 17 1"}},
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class Debounce : public testing::TestWithParam<ScriptCase> {};

// The same level word from each source: the block through /dev/mem or /dev/gpiomem, or a line request.
rig::Board source_board(int source, const std::vector<int> &pins) {
    rig::Board s;
    if (source == 1) {
        s = rig::pi3(pins);
        s.mmap_errno = EPERM;
        s.gpiomem_errno = 0;
    } else if (source == 2) {
        s = rig::pi4(pins);
        s.mmap_errno = EPERM;
    } else if (source == 3) {
        s = rig::pi5(pins);
    }
    s.pins = pins;
    return s;
}

TEST_P(Debounce, DispatchedCalls) {
    const ScriptCase &c = GetParam();
    const char *const sources[] = {"/dev/mem", "/dev/gpiomem", "Pi 4 line request", "Pi 5 line request"};
    for (int source = 0; source < 4; ++source) {
        rig::Board s = source_board(source, c.pins);
        s.xio_lines = c.xio_lines;
        s.level = c.start_level;
        const rig::Outcome o = rig::run(s, [&c] {
            rig::init();
            rig::play(c.script);
        });
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "") << sources[source];
        EXPECT_NE(std::find(o.log.begin(), o.log.end(), "init 0"), o.log.end()) << sources[source];
        EXPECT_EQ(o.only("G"), c.calls) << sources[source];
    }
}

INSTANTIATE_TEST_SUITE_P(Padscan, Debounce, testing::ValuesIn(script_cases),
                         [](const testing::TestParamInfo<ScriptCase> &i) { return std::string(i.param.name); });

// The record that the commit fills: state, pressed and changed, and pending until the dispatch.
TEST(DebounceRecord, CommitFillsStateAndPressed) {
    rig::Board s;
    s.pins = three;
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        rig::polls(3, low(all_high, {22}));
        rig::note("x G state %08x pressed %d %d %d changed %d %d %d pending %x", joy_data.state, joy_data.pressed[0],
                  joy_data.pressed[1], joy_data.pressed[2], joy_data.changed[0], joy_data.changed[1],
                  joy_data.changed[2], joy_data.pending);
    });
    ASSERT_EQ(o.status, 0);
    // Only configured bits survive the mask; dispatched changes are cleared.
    EXPECT_EQ(o.log.back(), "x G state 00020010 pressed 0 0 1 changed 0 0 0 pending 0");
}

// With enabled 0 a poll neither reads the register nor runs any step.
TEST(DebounceDisabled, PollDoesNothing) {
    const rig::Outcome o = rig::run(rig::Board{}, [] {
        joy_enable_repeat();
        for (int i = 0; i < 100; ++i) padscan_poll();  // GPIO is null here
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.log, Lines{});
    EXPECT_EQ(o.last_key_reads, 0);
}

// Without -r the repeat step still reads the last key on every poll, and sends nothing.
TEST(DebounceEnabled, EveryPollReadsTheLastKey) {
    rig::Board s;
    s.pins = {17};
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        rig::polls(10, all_high);
        rig::polls(90, p17);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.last_key_reads, 100);
    EXPECT_EQ(o.only("GK"), Lines{"12 G 17 1"});
}

}  // namespace
