// SPDX-License-Identifier: MIT
// Decoding an expander's port byte into the key events of its changed pins.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "dispatch.h"
#include "keymap.h"

namespace {

using events = std::vector<std::pair<int, int>>;

// Copied during static initialisation, before a test can send a key, so StartsWithNoEvent can
// check the initial value whatever ran earlier.
const key_event xio_last_key_at_start = xio_last_key;

// Deliberately comparable codes: K3 is lower than K2, so an expected K1, K2, K3 sequence is list
// order and not numeric order.
constexpr int K1 = 30, K2 = 48, K3 = 46;

// Record `index` with the given keys per expander pin, masked as the loader
// masks it, previous port value `previous`.
void make_record(int index, const std::vector<std::pair<int, std::vector<int>>> &pins, int previous = 0xFF) {
    xio_dev &rec = xio_devs[index];
    // Clears keys and mask left from an earlier use of the same record, as the loops below only
    // add to them.
    rec = {};
    rec.previous = previous;
    for (const auto &[pin, keys] : pins) {
        for (int k : keys) add_key_node(&rec.keys[pin], pin, k, -1);
        // One bit per pin with keys: pins 1 and 3 give 0x02 + 0x08 = 0x0A.
        rec.mask |= 1 << pin;
    }
    // Raises the count to cover this record but does not lower it, so records can be made in any
    // order.
    if (index >= xio_count) xio_count = index + 1;
}

class Decoder : public ::testing::Test {
protected:
    void SetUp() override { reset_store(); }
};

TEST_F(Decoder, StartsWithNoEvent) {
    EXPECT_EQ(xio_last_key_at_start.key, 0);
    EXPECT_EQ(xio_last_key_at_start.value, 0);
    // Starts with non-zero fields, so the zeros must have been written by get_xio_last_key().
    key_event e{7, 7};
    get_xio_last_key(&e);
    EXPECT_EQ(e.key, 0);
    EXPECT_EQ(e.value, 0);
}

TEST_F(Decoder, ChangedPinsSendTheirKeys) {
    struct row {
        const char *name;
        std::vector<std::pair<int, std::vector<int>>> pins;
        int previous;
        int value;
        events sent;
        key_event last;
        int previous_after;
    };
    // A 0 bit means pressed. On a press, each key but the last is released before the next goes
    // down; on a release, every key gets a 0. Pins are handled from low to high. Both port values
    // are compared under the mask: with mask 0x24, previous 0x20 and value 0x04, pins 2 and 5
    // differ, pin 2 being released and pin 5 pressed. The stored previous is the masked value,
    // here 0x04.
    const row rows[] = {
        {"one key pressed", {{0, {K1}}}, 0xFF, 0xFE, {{K1, 1}}, {K1, 1}, 0x00},
        {"one key released", {{0, {K1}}}, 0x00, 0xFF, {{K1, 0}}, {K1, 0}, 0x01},
        {"two keys pressed", {{0, {K1, K2}}}, 0x01, 0x00, {{K1, 1}, {K1, 0}, {K2, 1}}, {K2, 1}, 0x00},
        {"two keys released", {{0, {K1, K2}}}, 0x00, 0x01, {{K1, 0}, {K2, 0}}, {K2, 0}, 0x01},
        {"three keys pressed",
         {{6, {K1, K2, K3}}},
         0x40,
         0x00,
         {{K1, 1}, {K1, 0}, {K2, 1}, {K2, 0}, {K3, 1}},
         {K3, 1},
         0x00},
        {"three keys released", {{6, {K1, K2, K3}}}, 0x00, 0xFF, {{K1, 0}, {K2, 0}, {K3, 0}}, {K3, 0}, 0x40},
        {"a pin without keys changes", {{0, {K1}}}, 0x01, 0xFD, {}, {0, 0}, 0x01},
        {"first read, nothing held", {{1, {K1}}, {3, {K2}}}, 0xFF, 0xFF, {}, {0, 0}, 0x0A},
        {"first read, pin 3 held", {{1, {K1}}, {3, {K2, K3}}}, 0xFF, 0xF7, {{K2, 1}, {K2, 0}, {K3, 1}}, {K3, 1}, 0x02},
        {"same masked value", {{0, {K1}}}, 0x00, 0x02, {}, {0, 0}, 0x00},
        {"pins 2 and 5 pressed in one byte",
         {{2, {K1, K2}}, {5, {K3}}},
         0x24,
         0xDB,
         {{K1, 1}, {K1, 0}, {K2, 1}, {K3, 1}},
         {K3, 1},
         0x00},
        {"pin 2 released while pin 5 is pressed",
         {{2, {K1}}, {5, {K3}}},
         0x20,
         0x04,
         {{K1, 0}, {K3, 1}},
         {K3, 1},
         0x04},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_store();
        make_record(0, r.pins, r.previous);
        xio_port_changed(0, r.value);
        EXPECT_EQ(sent_keys(), r.sent);
        // Neither field can be -1 afterwards unless the call failed to fill it in.
        key_event last{-1, -1};
        get_xio_last_key(&last);
        EXPECT_EQ(last.key, r.last.key);
        EXPECT_EQ(last.value, r.last.value);
        EXPECT_EQ(xio_devs[0].previous, r.previous_after);
    }
}

TEST_F(Decoder, AnUnchangedReadKeepsTheEarlierEvent) {
    make_record(0, {{0, {K1}}});
    xio_port_changed(0, 0xFE);
    sent_keys().clear();
    xio_port_changed(0, 0xFE);
    // Under mask 0x01 both 0xFE and 0x00 come to 0, so this read counts as unchanged.
    xio_port_changed(0, 0x00);  // only unmasked pins differ
    EXPECT_TRUE(sent_keys().empty());
    key_event last{};
    get_xio_last_key(&last);
    EXPECT_EQ(last.key, K1);
    EXPECT_EQ(last.value, 1);
}

TEST_F(Decoder, EachExpanderComparesWithItsOwnPrevious) {
    make_record(0, {{0, {K1}}});
    make_record(1, {{0, {K2}}});
    xio_port_changed(0, 0xFE);
    // With a previous value shared between expanders, this 0xFF after the other's 0xFE would look
    // like a release of K2.
    xio_port_changed(1, 0xFF);
    EXPECT_EQ(sent_keys(), (events{{K1, 1}}));
    EXPECT_EQ(xio_devs[0].previous, 0x00);
    EXPECT_EQ(xio_devs[1].previous, 0x01);
    xio_port_changed(1, 0xFE);
    xio_port_changed(0, 0xFE);
    EXPECT_EQ(sent_keys(), (events{{K1, 1}, {K2, 1}}));
}

TEST_F(Decoder, LastExpanderPinIsTheHighestPinWithKeys) {
    make_record(0, {{1, {K1}}, {4, {K2, K3}}});
    xio_port_changed(0, 0xFF);
    // Nothing changed on this read, yet last_xio_pin is set: it follows which pins have keys, not
    // which ones moved.
    EXPECT_EQ(last_xio_pin, 4);
    // Overwritten so that the 4 expected below must come from the next call.
    last_xio_pin = 0;
    xio_port_changed(0, 0xFD);  // only pin 1 changes
    EXPECT_EQ(last_xio_pin, 4);
    // A record without keys has no highest pin, so the call must leave last_xio_pin as it was.
    make_record(1, {});
    last_xio_pin = 6;
    xio_port_changed(1, 0x00);
    EXPECT_EQ(last_xio_pin, 6);
    EXPECT_EQ(sent_keys(), (events{{K1, 1}}));
}

TEST_F(Decoder, LeavesTheGpioWalkAlone) {
    make_record(0, {{0, {K1, K2}}, {3, {K3}}});
    // Two entries with code 0, the form in which a GPIO pin links to expanders. The walk stands on
    // the first of them while the port is decoded, as it would with two expanders on one interrupt
    // line, so moving pin_cursor would lose the second.
    add_key_node(&gpio_keys[23], 23, 0, 0);
    add_key_node(&gpio_keys[23], 23, 0, 0);
    pin_cursor_reset();
    ASSERT_EQ(pin_next_key(23), 0);
    const key_node *cursor = pin_cursor;
    xio_port_changed(0, 0x00);
    EXPECT_EQ(pin_cursor, cursor);
    EXPECT_EQ(last_pin, 23);
    EXPECT_EQ(pin_has_next(23), 1);
    // Pin 0 sends K1 down, K1 up and K2 down, and pin 3 sends K3 down.
    EXPECT_EQ(sent_keys().size(), 4u);
}

}  // namespace
