// SPDX-License-Identifier: MIT
// The key repeat generator: timelines of dispatched changes (G) and generated
// key events (K) against the generator's clock, 4 ms per poll from the first
// poll after set-up; and the schedule across the wrap of the 32-bit clock.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "padscan.h"
#include "repeat.h"
#include "rig.h"

using rig::all_high;
using rig::low;
using rig::Segment;
using Lines = std::vector<std::string>;

namespace {

constexpr int key_a = 30;  // typed by GPIO 17
constexpr int key_b = 48;  // typed by GPIO 22
constexpr uint32_t a_down = low(all_high, {17});
constexpr uint32_t b_down = low(all_high, {22});
constexpr uint32_t ab_down = low(all_high, {17, 22});

struct Row {
    unsigned clock_ms;
    char kind;  // G dispatch of a pin change, K event of the generator
    int a, b;   // pin and value, or key and value
};

Lines lines(const std::vector<Row> &rows) {
    Lines r;
    for (const Row &x : rows)
        r.push_back(std::to_string(x.clock_ms / 4) + " " + x.kind + " " + std::to_string(x.a) + " " +
                    std::to_string(x.b));
    return r;
}

rig::Board two_keys() {
    rig::Board s;
    s.pins = {17, 22};
    s.keys = {{17, key_a}, {22, key_b}};
    return s;
}

// A short tap first, so the generator follows key A when the hold begins.
const std::vector<Segment> tap_then = {{10, all_high}, {5, a_down}, {15, all_high}};
std::vector<Segment> tap_then_hold(int polls) {
    std::vector<Segment> s = tap_then;
    s.push_back({polls, a_down});
    s.push_back({10, all_high});
    return s;
}
const std::vector<Row> tap_rows = {{48, 'G', 17, 1}, {68, 'G', 17, 0}, {128, 'G', 17, 1}};
std::vector<Row> tap_rows_then(std::vector<Row> more) {
    std::vector<Row> r = tap_rows;
    r.insert(r.end(), more.begin(), more.end());
    return r;
}

struct RepeatCase {
    const char *name;
    bool repeat;
    std::vector<Segment> script;
    std::vector<Row> rows;
    std::set<int> gamepad;  // key codes on the gamepad
};

const RepeatCase repeat_cases[] = {
    // Held 400 ms after the tap: 80 down, 200 up, then 40/40; the release due at 528 is the dispatch's.
    {"HeldKeyAlreadyFollowed",
     true,
     tap_then_hold(100),
     tap_rows_then(
         {{208, 'K', key_a, 0}, {408, 'K', key_a, 1}, {448, 'K', key_a, 0}, {488, 'K', key_a, 1}, {528, 'G', 17, 0}}),
     {}},
    {"WithoutRepeatNothingGenerated", false, tap_then_hold(100), tap_rows_then({{528, 'G', 17, 0}}), {}},
    // A key not followed before is taken up on the poll of the press: every time 4 ms later.
    {"NewKeyStartsOnePollLater",
     true,
     {{10, all_high}, {100, a_down}, {10, all_high}},
     {{48, 'G', 17, 1},
      {132, 'K', key_a, 0},
      {332, 'K', key_a, 1},
      {372, 'K', key_a, 0},
      {412, 'K', key_a, 1},
      {448, 'G', 17, 0}},
     {}},
    // Released on the poll the first repeat falls due: the release is dispatched first, nothing generated.
    {"Held80msNoRepeat", true, tap_then_hold(20), tap_rows_then({{208, 'G', 17, 0}}), {}},
    {"Held84msOneRepeatRelease", true, tap_then_hold(21), tap_rows_then({{208, 'K', key_a, 0}, {212, 'G', 17, 0}}), {}},
    {"Held300msPressAgainAt280",
     true,
     tap_then_hold(75),
     tap_rows_then({{208, 'K', key_a, 0}, {408, 'K', key_a, 1}, {428, 'G', 17, 0}}),
     {}},
    // B pressed while A repeats takes the repeat over; releasing A stops it although B is still held.
    {"SecondButtonTakesOverAndFirstReleaseStops",
     true,
     {{10, all_high}, {30, a_down}, {40, ab_down}, {20, b_down}, {10, all_high}},
     {{48, 'G', 17, 1},
      {132, 'K', key_a, 0},
      {168, 'G', 22, 1},
      {252, 'K', key_b, 0},
      {328, 'G', 17, 0},
      {408, 'G', 22, 0}},
     {}},
    // The gamepad declares no repeat: A on it stays one press, however long it is held.
    {"GamepadButtonHeldStaysOnePress", true, tap_then_hold(100), tap_rows_then({{528, 'G', 17, 0}}), {key_a}},
    // A gamepad button pressed while a key repeats ends that repeat and starts none.
    {"GamepadButtonTakesOverAndRepeatsNothing",
     true,
     {{10, all_high}, {30, b_down}, {40, ab_down}, {20, a_down}, {10, all_high}},
     {{48, 'G', 22, 1}, {132, 'K', key_b, 0}, {168, 'G', 17, 1}, {328, 'G', 22, 0}, {408, 'G', 17, 0}},
     {key_a}},
};

void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

class Repeat : public testing::TestWithParam<RepeatCase> {};

TEST_P(Repeat, Timeline) {
    const RepeatCase &c = GetParam();
    rig::Board board = two_keys();
    board.gamepad = c.gamepad;
    const rig::Outcome o = rig::run(board, [&c] {
        if (c.repeat) joy_enable_repeat();
        rig::init();
        rig::play(c.script);
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.only("GK"), lines(c.rows));
}

INSTANTIATE_TEST_SUITE_P(Padscan, Repeat, testing::ValuesIn(repeat_cases),
                         [](const testing::TestParamInfo<RepeatCase> &i) { return std::string(i.param.name); });

// Serving an expander line records the expander's last event, and the generator follows it
// until a later read records a release.
TEST(RepeatExpander, FollowsTheExpandersLastEvent) {
    rig::Board s = two_keys();
    s.xio_lines = rig::bit(17);
    s.xio_event = {50, 1};
    const rig::Outcome o = rig::run(s, [] {
        joy_enable_repeat();
        rig::init();
        rig::play({{10, all_high}, {3, a_down}, {90, all_high}});
        rig::set_xio_event({50, 0});
        rig::play({{3, a_down}, {10, all_high}});
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.only("GK"), lines({{48, 'G', 17, 1},
                                   {52, 'G', 17, 1},
                                   {56, 'G', 17, 1},
                                   {132, 'K', 50, 0},
                                   {332, 'K', 50, 1},
                                   {372, 'K', 50, 0},
                                   {412, 'K', 50, 1},
                                   {420, 'G', 17, 1},
                                   {424, 'G', 17, 1},
                                   {428, 'G', 17, 1}}));
}

// The clock wraps after 2^32 ms of polls, far more polls than a test can run, so the
// wrap is checked on the step that joy_handle_event runs, from clock values near the end.
struct WrapCase {
    uint32_t start;             // t_now when the key is first seen pressed
    int prev_key;               // key followed before: 30 already followed, -1 new
    std::vector<uint32_t> due;  // clock values of the events: release, press, release, ...
};

const WrapCase wrap_cases[] = {
    {0x00000000u, 30, {80, 280, 320, 360, 400, 440, 480, 520}},
    {0xFFFFFFB0u, 30, {0x0, 0xC8, 0xF0, 0x118, 0x140, 0x168, 0x190, 0x1B8}},
    {0xFFFFFFFCu, 30, {0x4C, 0x114, 0x13C, 0x164, 0x18C, 0x1B4, 0x1DC, 0x204}},
    {0xFFFFFF00u, 30, {0xFFFFFF50u, 0x18, 0x40, 0x68, 0x90, 0xB8, 0xE0, 0x108}},
    {0xFFFFFE20u, 30, {0xFFFFFE70u, 0xFFFFFF38u, 0xFFFFFF60u, 0xFFFFFF88u, 0xFFFFFFB0u, 0xFFFFFFD8u, 0x0, 0x28}},
    {0xFFFFFFACu, -1, {0x0, 0xC8, 0xF0, 0x118, 0x140, 0x168, 0x190, 0x1B8}},
};

TEST(RepeatClock, ScheduleCrossesTheWrap) {
    for (const WrapCase &c : wrap_cases) {
        repeat_state s{c.start, c.start, c.prev_key, -1};
        std::vector<uint32_t> due;
        std::vector<int> values;
        for (int step = 0; step < 132; ++step) {
            const uint32_t now = s.t_now;
            const int v = repeat_step(s, 30, 1);
            if (v >= 0) {
                due.push_back(now);
                values.push_back(v);
            }
        }
        EXPECT_EQ(due, c.due) << std::hex << "start 0x" << c.start;
        EXPECT_EQ(values, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1})) << std::hex << "start 0x" << c.start;
        EXPECT_EQ(s.t_now, c.start + 132u * 4u);
    }
}

// The long run of the step: ten million polls, keys pressed and released throughout for
// lengths around every point of the schedule, A and B taking turns, and the clock set so
// that it wraps about halfway, inside a long hold that repeats every 10 polls. Each event
// is checked against the schedule counted in polls from the press, which knows nothing
// of the clock.
struct Hold {
    int start, end, key;  // pressed on the polls [start, end)
};

constexpr int long_hold = 12347;

std::vector<Hold> long_plan(int steps) {
    constexpr int lengths[] = {3, 19, 20, 21, 69, 70, 71, 80, 81, 250, 1001, long_hold};
    constexpr int gaps[] = {1, 6, 50, 333};
    std::vector<Hold> plan;
    int t = 1;  // poll 0 sees the release of no key
    for (size_t i = 0;; ++i) {
        const int len = lengths[i % std::size(lengths)];
        if (t + len >= steps) break;
        plan.push_back({t, t + len, i % 5 == 0 ? key_b : key_a});
        t += len + gaps[i % std::size(gaps)];
    }
    return plan;
}

// The value due `d` polls after the schedule's start: release at 20, press at 70, then every 10.
int due(int d) {
    if (d == 20) return 0;
    if (d >= 70 && (d - 70) % 10 == 0) return ((d - 70) / 10) % 2 == 0 ? 1 : 0;
    return -1;
}

TEST(RepeatClock, TenMillionPollsAcrossTheWrap) {
    constexpr int steps = 10'000'000;
    const std::vector<Hold> plan = long_plan(steps);
    int wrap_poll = -1;
    for (const Hold &x : plan)
        if (x.end - x.start == long_hold && x.start >= steps / 2) {
            wrap_poll = x.start + long_hold / 2;
            break;
        }
    ASSERT_GT(wrap_poll, 0);
    const uint32_t start = 0u - 4u * static_cast<uint32_t>(wrap_poll);
    repeat_state s{start, start, -1, -1};
    size_t h = 0;
    long events = 0, wrong = 0, near_wrap = 0;
    std::vector<std::string> first_wrong;
    for (int i = 0; i < steps; ++i) {
        while (h < plan.size() && i >= plan[h].end) ++h;
        const bool held = h < plan.size() && i >= plan[h].start;
        const int key = held ? plan[h].key : (h > 0 ? plan[h - 1].key : 0);
        int want = -1;
        if (held) {
            const bool followed = (h > 0 ? plan[h - 1].key : 0) == key;  // the last event was its release
            want = due(i - (plan[h].start + (followed ? 0 : 1)));
        }
        const int got = repeat_step(s, key, held ? 1 : 0);
        if (got >= 0) {
            ++events;
            if (i >= wrap_poll - 10 && i < wrap_poll + 10) ++near_wrap;
        }
        if (got != want) {
            ++wrong;
            if (first_wrong.size() < 5)
                first_wrong.push_back("poll " + std::to_string(i) + ": " + std::to_string(got) + " for " +
                                      std::to_string(want));
        }
    }
    EXPECT_EQ(wrong, 0) << testing::PrintToString(first_wrong);
    EXPECT_GT(events, 500'000);
    EXPECT_EQ(near_wrap, 2);  // one event in each 10 polls before and after the wrap
    EXPECT_EQ(s.t_now, start + 4u * steps);
}

// A release, or a press of another key, drops the schedule at once.
TEST(RepeatClock, ReleaseOrOtherKeyStopsFollowing) {
    repeat_state s{0xFFFFFFF0u, 0, 30, -1};
    EXPECT_EQ(repeat_step(s, 30, 1), -1);  // schedule starts
    EXPECT_EQ(s.idx, 0);
    EXPECT_EQ(s.t_next, 0xFFFFFFF0u + 80u);
    EXPECT_EQ(repeat_step(s, 48, 1), -1);  // another key: taken up
    EXPECT_EQ(s.prev_key, 48);
    EXPECT_EQ(s.idx, -1);
    EXPECT_EQ(s.t_next, 0xFFFFFFF4u);
    EXPECT_EQ(repeat_step(s, 48, 0), -1);  // its release
    EXPECT_EQ(s.idx, -1);
    EXPECT_EQ(s.t_now, 0xFFFFFFFCu);
}

}  // namespace
