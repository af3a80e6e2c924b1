// SPDX-License-Identifier: MIT
// The key map store and its GPIO pin walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "keymap.h"

namespace {

// Captured before any test runs: the store's state at process start.
const int last_pin_at_start = last_pin;
const int last_xio_pin_at_start = last_xio_pin;
const key_node *const cursor_at_start = pin_cursor;

class Store : public ::testing::Test {
protected:
    // Runs before each test, so nodes and counts left by an earlier one cannot leak into the next.
    // Tests that need more state add it after this call.
    void SetUp() override { reset_store(); }
};

// The fixture has already reset the store here, so the live variables would show -1 and null in
// any case. Only the copies taken at start-up tell what the initial values were.
TEST_F(Store, StartsEmpty) {
    EXPECT_EQ(last_pin_at_start, -1);
    EXPECT_EQ(last_xio_pin_at_start, -1);
    EXPECT_EQ(cursor_at_start, nullptr);
}

TEST_F(Store, NodesAreAppendedInOrderWithTheirFields) {
    add_key_node(&gpio_keys[4], 4, 30, -1);
    add_key_node(&gpio_keys[4], 4, 0, 2);
    add_key_node(&gpio_keys[4], 4, 48, -1);
    // xio_count is still 0: appending works on the list head it is given and does not need the
    // record to be counted.
    add_key_node(&xio_devs[1].keys[6], 6, 28, -1);
    const key_node *n = gpio_keys[4];
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->pin, 4);
    EXPECT_EQ(n->key, 30);
    EXPECT_EQ(n->xio, -1);
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(n->next->xio, 2);
    EXPECT_EQ(n->next->key, 0);
    ASSERT_NE(n->next->next, nullptr);
    EXPECT_EQ(n->next->next->key, 48);
    EXPECT_EQ(n->next->next->next, nullptr);
    ASSERT_NE(xio_devs[1].keys[6], nullptr);
    EXPECT_EQ(xio_devs[1].keys[6]->pin, 6);
    EXPECT_EQ(xio_devs[1].keys[6]->key, 28);
    EXPECT_EQ(xio_devs[1].keys[6]->next, nullptr);
}

TEST_F(Store, ConfiguredKeysSkipLinksRecordsNotDefinedAndCodesNoDeviceHas) {
    add_key_node(&gpio_keys[3], 3, 0, 0);     // interrupt line ...
    add_key_node(&gpio_keys[3], 3, 304, -1);  // ... with a key node behind it
    add_key_node(&gpio_keys[31], 31, 767, -1);
    // One past 767, which is kept: the two nodes mark the upper edge of the accepted codes.
    add_key_node(&gpio_keys[8], 8, 768, -1);
    add_key_node(&gpio_keys[8], 8, -1, -1);
    add_key_node(&xio_devs[0].keys[0], 0, 544, -1);
    add_key_node(&xio_devs[1].keys[7], 7, 273, -1);  // record 1 is not defined
    xio_count = 1;
    // 304 shows that the search goes on past a link node, and 273 is missing because record 1 is
    // not below xio_count. The result is in code order, not in pin or insertion order.
    EXPECT_EQ(configured_codes(), (std::vector<int>{304, 544, 767}));
}

TEST_F(Store, OnlyTheFirstNodeMakesAnInterruptLine) {
    add_key_node(&gpio_keys[5], 5, 30, -1);
    add_key_node(&gpio_keys[5], 5, 0, 0);
    add_key_node(&gpio_keys[6], 6, 0, 0);
    add_key_node(&gpio_keys[6], 6, 30, -1);
    // Links to expander 3, yet the expected answer is 1: is_xio gives a flag, not the index.
    add_key_node(&gpio_keys[7], 7, 0, 3);
    EXPECT_EQ(is_xio(5), 0);
    EXPECT_EQ(is_xio(6), 1);
    EXPECT_EQ(is_xio(7), 1);
    // Pin 8 has no nodes at all, and an empty list counts as no interrupt line.
    EXPECT_EQ(is_xio(8), 0);
}

TEST_F(Store, PollingListPositionsWrapAt32) {
    gpio_list[0] = 4;
    gpio_list[1] = 22;
    gpio_list[2] = 23;
    gpio_count = 3;
    EXPECT_EQ(gpios_used(), 3);
    EXPECT_EQ(gpio_pin(0), 4);
    EXPECT_EQ(gpio_pin(2), 23);
    // Positions past gpio_count read the zeros left by the reset. The wrap comes at 32, not at the
    // count of 3, so position 34 is entry 2 and 65 is entry 1.
    for (int i = 3; i < 32; ++i) EXPECT_EQ(gpio_pin(i), 0) << i;
    EXPECT_EQ(gpio_pin(32), 4);
    EXPECT_EQ(gpio_pin(34), 23);
    EXPECT_EQ(gpio_pin(64 + 1), 22);
}

TEST_F(Store, ExpanderInfoComesFromItsRecord) {
    xio_devs[2] = {};
    xio_devs[2].kind = xio_mcp23017b;
    xio_devs[2].address = 0x21;
    xio_devs[2].port_reg = 0x19;
    // Starting from -1, a value no expectation below accepts, shows that all three outputs are
    // really written.
    int kind = -1, address = -1, port_reg = -1;
    get_xio_info(2, &kind, &address, &port_reg);
    // The plain number pins the value of xio_mcp23017b, which comparing with the name would not.
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(address, 0x21);
    EXPECT_EQ(port_reg, 0x19);
}

// One step of a walk and what it must answer.
struct step {
    char op;  // R reset, H has_next, N next_key, X cursor_xio, L last_pin
    // Used by H and N only; the other operations carry a 0 here.
    int pin;
    int expect;
};

// The steps share one cursor, so each answer depends on those before it. A failed EXPECT does not
// stop the walk, and the first mismatch reported is the one to look at, as later ones may just
// follow from it.
void run_walk(const std::vector<step> &steps) {
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " " + s.op + "(" + std::to_string(s.pin) + ")");
        switch (s.op) {
        case 'R':
            pin_cursor_reset();
            break;
        case 'H':
            EXPECT_EQ(pin_has_next(s.pin), s.expect);
            break;
        case 'N':
            EXPECT_EQ(pin_next_key(s.pin), s.expect);
            break;
        case 'X':
            EXPECT_EQ(pin_cursor_xio(), s.expect);
            break;
        case 'L':
            EXPECT_EQ(last_pin, s.expect);
            break;
        default:
            // FAIL returns from this function only, which is why it has to return void; the caller
            // goes on with its next walk.
            FAIL() << "bad step";
        }
    }
}

class Walk : public Store {
protected:
    void SetUp() override {
        // Must run first: it empties the lists, and without it a second call of this method would
        // append the same nodes again behind the old ones.
        Store::SetUp();
        // Pin 4: K1 K2 K3. Pin 7: one key. Pin 9: expander 2, then a key.
        for (int k : {10, 11, 12}) add_key_node(&gpio_keys[4], 4, k, -1);
        add_key_node(&gpio_keys[7], 7, 70, -1);
        add_key_node(&gpio_keys[9], 9, 0, 2);
        add_key_node(&gpio_keys[9], 9, 90, -1);
    }
};

TEST_F(Walk, Sequences) {
    struct walk {
        const char *name;
        std::vector<step> steps;
    };
    // The cursor stays on the node last returned. After key 10 of pin 4, has_next answers 1 even
    // for pin 7 or the empty pin 5, because 11 follows; on 70, the only node of pin 7, it answers
    // 0 even for pin 4. Calling next for another pin moves to that pin's head. Running past the
    // end returns 0 and leaves no node under the cursor, so the following call starts at the head
    // again.
    const walk walks[] = {
        {"pin without lines", {{'R', 0, 0}, {'H', 5, 0}, {'N', 5, 0}, {'X', 0, -1}, {'H', 5, 0}}},
        {"three keys, then past the end and round again",
         {{'R', 0, 0},
          {'H', 4, 1},
          {'N', 4, 10},
          {'H', 4, 1},
          {'N', 4, 11},
          {'H', 4, 1},
          {'N', 4, 12},
          {'H', 4, 0},
          {'N', 4, 0},
          {'X', 0, -1},
          {'H', 4, 1},
          {'N', 4, 10},
          {'L', 0, 4}}},
        {"next of another pin starts that pin at its head",
         {{'R', 0, 0},
          {'N', 4, 10},
          {'N', 4, 11},
          {'N', 7, 70},
          {'L', 0, 7},
          {'H', 4, 0},
          {'N', 4, 10},
          {'L', 0, 4},
          {'N', 4, 11}}},
        {"has_next of another pin answers for the node under the cursor",
         {{'R', 0, 0}, {'N', 4, 10}, {'H', 7, 1}, {'H', 5, 1}, {'N', 4, 11}, {'N', 4, 12}, {'H', 7, 0}, {'H', 9, 0}}},
        {"reset keeps last_pin and restarts at the head",
         {{'R', 0, 0}, {'N', 4, 10}, {'N', 4, 11}, {'R', 0, 0}, {'L', 0, 4}, {'H', 4, 1}, {'N', 4, 10}}},
        {"expander index of the node under the cursor",
         {{'R', 0, 0},
          {'X', 0, -1},
          {'N', 9, 0},
          {'X', 0, 2},
          {'H', 9, 1},
          {'N', 9, 90},
          {'X', 0, -1},
          {'N', 4, 10},
          {'X', 0, -1}}},
    };
    for (const auto &w : walks) {
        SCOPED_TRACE(w.name);
        // Called by hand because the framework sets up once per test, not per walk; each table
        // entry needs fresh lists and a last_pin of -1.
        SetUp();
        run_walk(w.steps);
    }
}

TEST_F(Walk, FullWalkVisitsEveryNodeOnceInListOrder) {
    std::vector<int> keys;
    // With no node under the cursor, the first has_next looks at the head of pin 4. The loop ends
    // while the cursor is still on 12, so next_key never gets to return its closing 0, which would
    // otherwise land in keys.
    pin_cursor_reset();
    while (pin_has_next(4) != 0) keys.push_back(pin_next_key(4));
    EXPECT_EQ(keys, (std::vector<int>{10, 11, 12}));
}

}  // namespace
