// SPDX-License-Identifier: MIT
// Long presses and the hotkey: random press sequences over a hotkey, long
// presses, hotkey keys and a plain button, on the 4 ms poll grid and at
// edges, against a model that decides each press from its whole interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "dispatch.h"
#include "harness.h"
#include "keymap.h"
#include "presses.h"

namespace {

constexpr int KEY_ESC_ = 1, KEY_A_ = 30, KEY_B_ = 48, KEY_X_ = 45, KEY_ENTER_ = 28, KEY_MENU_ = 139;
constexpr int KEY_POWER_ = 116, KEY_F1_ = 59, KEY_F2_ = 60, KEY_F3_ = 61;
constexpr int64_t poll_us = 4000;

// One button of the key map under test.
struct button {
    int b;    // its number
    int own;  // its own key
    int hot;  // its hotkey key, 0 for none
    int long_key;
    int long_ms;
};

// GPIO 5 the hotkey (with a long press of its own), GPIO 17 a long press, expander pin
// XIO1:3 a hotkey key, GPIO 22 both, GPIO 27 plain.
const button buttons[] = {
    {gpio_button(5), KEY_MENU_, 0, KEY_F3_, 1500},
    {gpio_button(17), KEY_A_, 0, KEY_POWER_, 1001},
    {xio_button(0, 3), KEY_ENTER_, KEY_ESC_, 0, 0},
    {gpio_button(22), KEY_X_, KEY_F1_, KEY_F2_, 500},
    {gpio_button(27), KEY_B_, 0, 0, 0},
};
constexpr int hotkey_index = 0;
constexpr int n_buttons = sizeof buttons / sizeof buttons[0];

struct change {
    int64_t at;  // us
    int index;   // into buttons
    int value;
};
using event = std::tuple<int64_t, int, int>;  // time, key, value

class Presses : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store();
        for (const button &k : buttons) {
            key_node *&own = own_[k.b];
            own = nullptr;
            add_key_node(&own, k.b, k.own, -1);
            if (k.hot != 0) add_key_node(&hot_keys[k.b], k.b, k.hot, -1);
            if (k.long_key != 0) long_presses[k.b] = {k.long_key, k.long_ms};
        }
        hotkey_button = buttons[hotkey_index].b;
        press_rules = 1;
    }

    // Everything sent since the last call, stamped `at`.
    void collect(int64_t at) {
        auto &sent = sent_keys();
        for (; seen_ < sent.size(); ++seen_) out_.emplace_back(at, sent[seen_].first, sent[seen_].second);
    }

    // The daemon's order on one poll: the changes, then the long presses due.
    void change_at(const change &c) {
        key_event last{};
        press_change_at(buttons[c.index].b, own_[buttons[c.index].b], c.value, c.at, &last);
        if (press_waiting != 0) press_tick_at(c.at);
        collect(c.at);
    }

    // On the poll grid: every poll ticks; off it, each sample comes at a change or at a due time.
    void run(const std::vector<change> &changes, bool grid) {
        size_t next = 0;
        int64_t t = 0;
        while (next < changes.size()) {
            if (grid) {
                if (changes[next].at == t) {
                    change_at(changes[next++]);
                } else if (press_waiting != 0) {
                    press_tick_at(t);
                    collect(t);
                }
                t += poll_us;
                continue;
            }
            const int64_t due = press_due_us();
            if (due < changes[next].at) {
                press_tick_at(due);
                collect(due);
            } else {
                change_at(changes[next++]);
            }
        }
    }

    void TearDown() override {
        for (auto &entry : own_) std::free(entry.second);
        own_.clear();
    }

    std::map<int, key_node *> own_;
    std::vector<event> out_;
    size_t seen_ = 0;
};

// The first sample at or after `at`: the next poll on the grid, else `at` itself.
int64_t first_sample(int64_t at, bool grid) { return grid ? (at + poll_us - 1) / poll_us * poll_us : at; }

// What the rules give, decided for each press from the whole sequence.
std::vector<event> model(const std::vector<change> &changes, bool grid) {
    struct interval {
        int index;
        int64_t from, to;
    };
    std::vector<interval> held;
    std::map<int, int64_t> down;
    for (const change &c : changes) {
        if (c.value != 0) {
            down[c.index] = c.at;
        } else {
            held.push_back({c.index, down[c.index], c.at});
        }
    }
    const auto hotkey_held_at = [&](int64_t t) {
        for (const interval &h : held)
            if (h.index == hotkey_index && h.from < t && t < h.to) return true;
        return false;
    };
    const auto first_other_press = [&](const interval &h) {
        int64_t first = INT64_MAX;
        for (const interval &o : held)
            if (o.index != hotkey_index && o.from > h.from && o.from < h.to) first = std::min(first, o.from);
        return first;
    };
    std::vector<event> want;
    for (const interval &i : held) {
        const button &k = buttons[i.index];
        const int64_t due = k.long_key != 0 ? first_sample(i.from + int64_t{k.long_ms} * 1000, grid) : INT64_MAX;
        const bool is_long = due <= i.to;
        if (i.index == hotkey_index) {
            const int64_t used = first_other_press(i);
            if (is_long && used > due) {
                want.emplace_back(due, k.long_key, 1);
                want.emplace_back(i.to, k.long_key, 0);
            } else if (used == INT64_MAX) {
                want.emplace_back(i.to, k.own, 1);
                want.emplace_back(i.to, k.own, 0);
            }
        } else if (k.hot != 0 && hotkey_held_at(i.from)) {
            want.emplace_back(i.from, k.hot, 1);
            want.emplace_back(i.to, k.hot, 0);
        } else if (is_long) {
            want.emplace_back(std::min(due, i.to), k.long_key, 1);
            want.emplace_back(i.to, k.long_key, 0);
        } else if (k.long_key != 0) {
            want.emplace_back(i.to, k.own, 1);
            want.emplace_back(i.to, k.own, 0);
        } else {
            want.emplace_back(i.from, k.own, 1);
            want.emplace_back(i.to, k.own, 0);
        }
    }
    std::sort(want.begin(), want.end());
    return want;
}

// Random presses and releases, one change per instant, every button released at the end.
std::vector<change> random_sequence(unsigned seed, int count, bool grid) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> which(0, n_buttons - 1);
    // Gaps from a poll to 1.6 s: taps, holds past each time, and the hotkey held over others.
    std::uniform_int_distribution<int64_t> gap(grid ? 1 : poll_us / 4, 1600000 / (grid ? poll_us : 1));
    std::vector<change> out;
    std::vector<int> state(n_buttons, 0);
    int64_t t = 1000000;
    for (int n = 0; n < count; ++n) {
        const int i = which(rng);
        state[static_cast<size_t>(i)] ^= 1;
        out.push_back({t, i, state[static_cast<size_t>(i)]});
        t += gap(rng) * (grid ? poll_us : 1);
    }
    for (int i = 0; i < n_buttons; ++i) {
        if (state[static_cast<size_t>(i)] == 0) continue;
        out.push_back({t, i, 0});
        t += poll_us;
    }
    return out;
}

// The keys each button may ever type.
std::set<int> allowed_keys() {
    std::set<int> keys;
    for (const button &k : buttons)
        for (int key : {k.own, k.hot, k.long_key})
            if (key != 0) keys.insert(key);
    return keys;
}

TEST_F(Presses, RandomSequencesTypeWhatTheRulesGive) {
    struct row {
        const char *name;
        unsigned seed;
        bool grid;
    };
    const row rows[] = {
        {"poll grid, seed 1", 1, true}, {"poll grid, seed 2", 2, true}, {"poll grid, seed 3", 3, true},
        {"edges, seed 4", 4, false},    {"edges, seed 5", 5, false},    {"edges, seed 6", 6, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        out_.clear();
        seen_ = 0;
        const std::vector<change> changes = random_sequence(r.seed, 400, r.grid);
        run(changes, r.grid);

        // Every press has its release, and a key is never pressed twice without one between.
        std::map<int, int> state;
        const std::set<int> allowed = allowed_keys();
        for (const auto &[at, key, value] : out_) {
            EXPECT_EQ(allowed.count(key), 1u) << "key " << key << " at " << at;
            EXPECT_NE(state[key], value) << "key " << key << " value " << value << " at " << at;
            state[key] = value;
        }
        for (const auto &[key, value] : state) EXPECT_EQ(value, 0) << "key " << key << " left down";
        EXPECT_EQ(press_waiting, 0);

        std::vector<event> got = out_;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, model(changes, r.grid));
        // The sequences reach every rule: a long press, a tap of a long-press button, a combination.
        std::set<int> typed;
        for (const auto &e : got) typed.insert(std::get<1>(e));
        EXPECT_EQ(typed, allowed);
    }
}

TEST_F(Presses, TheWatchSeesOutcomesAndNothingIsTyped) {
    struct shown {
        int b, outcome, key, first;
    };
    static std::vector<shown> seen;
    seen.clear();
    press_show = [](int b, int outcome, int key, const key_node *keys) {
        seen.push_back({b, outcome, key, keys != nullptr ? keys->key : 0});
    };
    const int L = buttons[1].b, C = buttons[2].b, H = hotkey_button;
    run({{1000000, 1, 1},
         {1200000, 1, 0},  // a tap
         {2000000, 1, 1},
         {3100000, 1, 0},  // held past its time
         {4000000, 0, 1},
         {4100000, 2, 1},
         {4200000, 2, 0},
         {4300000, 0, 0}},  // a combination
        false);
    press_show = nullptr;
    EXPECT_TRUE(sent_keys().empty());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::make_tuple(seen[0].b, seen[0].outcome, seen[0].first),
              std::make_tuple(L, int{press_tapped}, KEY_A_));
    EXPECT_EQ(std::make_tuple(seen[1].b, seen[1].outcome, seen[1].key),
              std::make_tuple(L, int{press_held}, KEY_POWER_));
    EXPECT_EQ(std::make_tuple(seen[2].b, seen[2].outcome, seen[2].first),
              std::make_tuple(C, int{press_combo}, KEY_ESC_));
    EXPECT_NE(H, C);
}

}  // namespace
