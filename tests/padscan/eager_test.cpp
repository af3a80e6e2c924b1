// SPDX-License-Identifier: MIT
// The eager debounce on its own: scripts of (time, level word) samples and
// the commits and expander reads they give, one line each: "<us> C <pin>
// <level>" for a commit, "<us> S <pin>" for a line served.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "eager.h"

namespace {

using Lines = std::vector<std::string>;

// Lines are active low here: a set bit is a line at rest, so this word means nothing pressed and
// no expander asking.
constexpr uint32_t high = 0xFFFFFFFFu;
constexpr uint32_t bit(int p) { return uint32_t{1} << p; }
constexpr uint32_t p17 = high & ~bit(17);
constexpr uint32_t p22 = high & ~bit(22);
constexpr uint32_t p17_22 = p17 & p22;
constexpr uint32_t xio23 = bit(23);
constexpr uint32_t int23 = high & ~bit(23);

struct Sample {
    int64_t at;  // microseconds
    uint32_t level;
};

// One script and its outcome. The start word sets up the state and is not a sample, so it gives no
// line of its own; xio marks the pins that are served instead of committed.
struct EagerCase {
    const char *name;
    eager_timing timing;
    uint32_t start;
    uint32_t xio;
    std::vector<Sample> samples;
    Lines out;
};

// One state is carried through the whole script, so a lock-out or pending confirm bears on later
// samples. Within a sample the lines come in pin order, which the expected lists must follow: at
// 2000, 17's commit stands before 23's serve.
Lines play(const EagerCase &c) {
    eager_state s{};
    // The start word becomes the committed level, so a pin already low is no press: started with
    // p17, the samples at 1000 and 50000 give nothing and the first line is the release at 60000.
    eager_start(s, c.start);
    Lines out;
    for (const Sample &x : c.samples) {
        const eager_result r = eager_step(s, c.timing, x.level, c.xio, x.at);
        for (int p = 0; p < eager_pins; ++p) {
            if ((r.serve & bit(p)) != 0) out.push_back(std::to_string(x.at) + " S " + std::to_string(p));
            if ((r.changed & bit(p)) != 0)
                out.push_back(std::to_string(x.at) + " C " + std::to_string(p) + " " +
                              std::to_string((s.committed >> p) & 1u));
        }
    }
    return out;
}

// Lock-out, then confirm time, in microseconds. With no confirm time a change commits at the
// sample that shows it: low at 2000 commits at 2000, and further changes of that pin wait until
// 10000.
constexpr eager_timing plain = {8000, 0};
// A change must still stand 300 us after it is first seen: low at 2000 commits at 2300, even if a
// sample at 2100 showed the line high. The lock-out runs from the commit.
constexpr eager_timing confirm300 = {8000, 300};

// Expected times are sample times, since nothing happens between samples. In
// ReleaseAtLockOutEndStartsANewOne the release commits at 10000 and locks the pin until 18000, so
// the press seen at 12000 is typed at 18000.
const EagerCase cases[] = {
    {"PressTypedAtFirstSampleBouncesUnheard",
     plain,
     high,
     0,
     {{1000, high}, {2000, p17}, {2100, high}, {2300, p17}, {4000, high}, {6000, p17}, {30000, high}},
     {"2000 C 17 0", "30000 C 17 1"}},
    {"ReleaseWithinLockOutTypedAtItsEnd",
     plain,
     high,
     0,
     {{2000, p17}, {5000, high}, {9999, high}, {10000, high}},
     {"2000 C 17 0", "10000 C 17 1"}},
    {"ReleaseAtLockOutEndStartsANewOne",
     plain,
     high,
     0,
     {{2000, p17}, {5000, high}, {10000, high}, {12000, p17}, {18000, p17}},
     {"2000 C 17 0", "10000 C 17 1", "18000 C 17 0"}},
    {"ReturnedWithinLockOutNothingMore",
     plain,
     high,
     0,
     {{2000, p17}, {3000, high}, {4000, p17}, {10000, p17}},
     {"2000 C 17 0"}},
    {"HeldAtStartIsNoPress", plain, p17, 0, {{1000, p17}, {50000, p17}, {60000, high}}, {"60000 C 17 1"}},
    {"PinsKeepLockOutsOfTheirOwn",
     plain,
     high,
     0,
     {{2000, p17}, {3000, p17_22}, {4000, p22}, {10000, p22}, {11000, p22}},
     {"2000 C 17 0", "3000 C 22 0", "10000 C 17 1"}},
    {"TwoPinsInOneSample",
     plain,
     high,
     0,
     {{2000, p17_22}, {20000, high}},
     {"2000 C 17 0", "2000 C 22 0", "20000 C 17 1", "20000 C 22 1"}},
    {"ShortLockOut",
     {2000, 0},
     high,
     0,
     {{1000, p17}, {2500, high}, {3000, high}, {3100, p17}},
     {"1000 C 17 0", "3000 C 17 1"}},
    // The confirm sample: the change must still stand when it comes.
    {"ConfirmedPressTypedAtConfirmSample",
     confirm300,
     high,
     0,
     {{2000, p17}, {2200, p17}, {2300, p17}, {20000, high}, {20300, high}},
     {"2300 C 17 0", "20300 C 17 1"}},
    {"SpikeShorterThanConfirmTypesNothing", confirm300, high, 0, {{2000, p17}, {2300, high}, {9000, high}}, {}},
    {"SamplesBeforeTheConfirmSampleDecideNothing",
     confirm300,
     high,
     0,
     {{2000, p17}, {2100, high}, {2200, p17}, {2300, p17}},
     {"2300 C 17 0"}},
    {"GoneAtTheConfirmSampleStartsOverAtTheNextChange",
     confirm300,
     high,
     0,
     {{2000, p17}, {2300, high}, {2400, p17}, {2600, p17}, {2700, p17}},
     {"2700 C 17 0"}},
    {"WithoutConfirmASpikeIsAPress",
     plain,
     high,
     0,
     {{2000, p17}, {2300, high}, {10000, high}},
     {"2000 C 17 0", "10000 C 17 1"}},
    // An expander holds its line low until read: served at once, then rested.
    {"ExpanderLineServedAtOnce", plain, high, xio23, {{2000, int23}, {2100, high}, {30000, high}}, {"2000 S 23"}},
    {"ExpanderLineLowAgainServedAtLockOutEnd",
     plain,
     high,
     xio23,
     {{2000, int23}, {2100, high}, {3000, int23}, {9000, int23}, {10000, int23}, {10100, high}},
     {"2000 S 23", "10000 S 23"}},
    {"ExpanderLineNeverInterruptsAPinCommit",
     plain,
     high,
     xio23,
     {{2000, int23 &p17}, {2100, p17}},
     {"2000 C 17 0", "2000 S 23"}},
    {"ExpanderLineNeedsNoConfirm", confirm300, high, xio23, {{2000, int23}}, {"2000 S 23"}},
    {"ExpanderLineLowAtStartServedAtFirstSample", plain, int23, xio23, {{1000, int23}}, {"1000 S 23"}},
};

void PrintTo(const EagerCase &c, std::ostream *os) { *os << c.name; }

class EagerScript : public testing::TestWithParam<EagerCase> {};

TEST_P(EagerScript, CommitsAndReads) { EXPECT_EQ(play(GetParam()), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Eager, EagerScript, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<EagerCase> &i) { return std::string(i.param.name); });

// When the next sample is due: the earliest lock-out end or confirm sample.
TEST(EagerDeadline, EarliestTimedPin) {
    eager_state s{};
    eager_start(s, high);
    EXPECT_EQ(eager_deadline(s), eager_never);
    eager_step(s, confirm300, p22, 0, 1000);
    EXPECT_EQ(eager_deadline(s), 1300);  // 22's confirm sample
    eager_step(s, confirm300, p22, 0, 1300);
    EXPECT_EQ(eager_deadline(s), 9300);  // 22's lock-out
    // Timing is given per step, so this one commits 17 at once. Its lock-out ends at 2000 + 8000 =
    // 10000, later than 22's 9300, which stays the deadline.
    eager_step(s, plain, p17_22, 0, 2000);
    EXPECT_EQ(eager_deadline(s), 9300);
    eager_step(s, plain, p17_22, 0, 9300);
    EXPECT_EQ(eager_deadline(s), 10000);  // 17's lock-out, 22's has run out
    eager_step(s, plain, p17_22, 0, 10000);
    EXPECT_EQ(eager_deadline(s), eager_never);
}

// Contact bounce: at press and at release the line flips 2 to 20 times, 50 us
// to 1 ms apart, for up to 5 ms. Sampled every 50 us, every actuation must
// give exactly one press and one release, whatever the confirm time.
TEST(EagerBounce, OnePressAndOneReleasePerActuation) {
    for (const eager_timing t : {plain, confirm300, eager_timing{8000, 100}}) {
        SCOPED_TRACE(t.confirm_us);
        // Seeded anew for each timing, so all of them meet the same bounce.
        std::mt19937 rng(22);
        std::vector<Sample> levels;  // the line's changes, in time
        int64_t at = 10000;
        uint32_t level = high;
        constexpr int actuations = 2000;
        // Appends one bounce train and leaves `at` where the line settles. The last flip starts
        // less than 5000 us after the first and its gap is at most 1000, so the line settles
        // within 6000 us, inside the 8000 us lock-out.
        auto train = [&](uint32_t settled) {
            const int flips = std::uniform_int_distribution<int>(2, 20)(rng) & ~1;  // an even number ends settled
            int64_t end = at + 5000;
            for (int i = 0; i < flips && at < end; ++i) {
                level = level == high ? p17 : high;
                levels.push_back({at, level});
                at += std::uniform_int_distribution<int>(50, 1000)(rng);
            }
            // The settled level is written out whatever the flips left, which covers a train cut
            // short by `end` after an odd number of them.
            level = settled;
            levels.push_back({at, level});
        };
        for (int a = 0; a < actuations; ++a) {
            train(p17);
            // At least 10000 us from settling outlasts confirm time plus lock-out, 300 + 8000, so
            // the pin is listening again when the next train begins.
            at += std::uniform_int_distribution<int>(10000, 40000)(rng);  // held
            train(high);
            at += std::uniform_int_distribution<int>(10000, 40000)(rng);  // open
        }
        eager_state s{};
        eager_start(s, high);
        int presses = 0;
        int releases = 0;
        size_t next = 0;
        uint32_t line = high;
        // The extra 50000 us leave the last release ample room to commit.
        for (int64_t now = 0; now < at + 50000; now += 50) {
            while (next < levels.size() && levels[next].at <= now) line = levels[next++].level;
            const eager_result r = eager_step(s, t, line, 0, now);
            if ((r.changed & bit(17)) != 0) ((s.committed & bit(17)) == 0 ? presses : releases) += 1;
            ASSERT_LE(presses - releases, 1) << "two presses in a row at " << now;
            ASSERT_GE(presses - releases, 0) << "two releases in a row at " << now;
        }
        // Alternation alone would pass a lost or doubled actuation; the totals catch those.
        EXPECT_EQ(presses, actuations);
        EXPECT_EQ(releases, actuations);
    }
}

}  // namespace
