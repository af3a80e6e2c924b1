// SPDX-License-Identifier: MIT
// Pin key dispatch: key pins type their lists, interrupt lines read their
// expanders through the I2C module and the decoder.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "dispatch.h"
#include "harness.h"
#include "iic.h"
#include "keymap.h"

namespace {

using events = std::vector<std::pair<int, int>>;
using strings = std::vector<std::string>;

// Copied while static objects are set up, before any fixture has called reset_store(), so
// StartsWithNoEvent sees the program's own starting value and not one that a reset put there.
const key_event last_key_at_start = last_key;

// The codes are not in ascending order (30, 48, 46), so the events expected from a three-key list
// show insertion order and could not come from a sort by code.
constexpr int K1 = 30, K2 = 48, K3 = 46;

class Dispatch : public ::testing::Test {
protected:
    // googletest calls this once per test, not per table row, so the tests that loop over rows
    // call reset_store() again themselves.
    void SetUp() override { reset_store(); }

    // An MCP23008 on the bus whose GPIO register (0x09) reads `levels`.
    static void mcp23008(int address, uint8_t levels) {
        // The chip has to exist before its inputs are set: set_inputs finds it through chip(),
        // which throws for an address without one.
        fake_bus::add_chip(address, vb::ChipType::mcp23008);
        fake_bus::set_inputs(address, 0, levels);
    }

    // An expander record as the loader leaves it, its interrupt output on `line`.
    static void expander(int line, int address, int kind, int port_reg,
                         const std::vector<std::pair<int, std::vector<int>>> &pins) {
        // The next free record is filled in place, and xio_count is raised only at the end, so it
        // stays this record's own index throughout.
        xio_dev &rec = xio_devs[xio_count];
        rec = {};
        rec.kind = kind;
        rec.address = address;
        rec.port_reg = port_reg;
        // All eight pins high means nothing is pressed. A first GPIO value of 0xFE then differs
        // from it in bit 0 alone, which is a press on pin 0.
        rec.previous = 0xFF;
        for (const auto &[pin, keys] : pins) {
            for (int k : keys) add_key_node(&rec.keys[pin], pin, k, -1);
            // Only pins that were given a list are marked: pin 0 alone gives 0x01, pin 3 alone
            // gives 0x08.
            rec.mask |= 1 << pin;
        }
        // The last argument tells the two kinds of node apart: a record index here, -1 for a plain
        // key. Raising xio_count before this call would tie the line to the following record.
        add_key_node(&gpio_keys[line], line, 0, xio_count);
        ++xio_count;
    }

    static key_event last() {
        // Starting from -1 makes a get_last_key that stores nothing visible, as no test expects
        // -1.
        key_event e{-1, -1};
        get_last_key(&e);
        return e;
    }
};

TEST_F(Dispatch, StartsWithNoEvent) {
    EXPECT_EQ(last_key_at_start.key, 0);
    EXPECT_EQ(last_key_at_start.value, 0);
    EXPECT_EQ(last().key, 0);
    EXPECT_EQ(last().value, 0);
}

// A press taps each sendable key but the last, which stays down: {K1, K2} with value 1 gives K1
// down, K1 up, K2 down. A release sends one 0 per key in list order.
TEST_F(Dispatch, KeyPinsTypeTheirLists) {
    struct row {
        const char *name;
        std::vector<int> keys;  // -1 stands for an expander node of record 0
        int value;
        events sent;
        // The release that ends a tap is not recorded here. For {K1, 0x300} the last event sent is
        // K1 with 0, yet last_key still holds K1 with 1.
        key_event last;
        // This is the code of the list's last node, whether or not it was sent: 0x300 is 768,
        // above the limit of 767, and is returned all the same.
        int result;
    };
    const row rows[] = {
        {"one key pressed", {K1}, 1, {{K1, 1}}, {K1, 1}, K1},
        {"one key released", {K1}, 0, {{K1, 0}}, {K1, 0}, K1},
        {"two keys pressed", {K1, K2}, 1, {{K1, 1}, {K1, 0}, {K2, 1}}, {K2, 1}, K2},
        {"two keys released", {K1, K2}, 0, {{K1, 0}, {K2, 0}}, {K2, 0}, K2},
        {"three keys pressed", {K1, K2, K3}, 1, {{K1, 1}, {K1, 0}, {K2, 1}, {K2, 0}, {K3, 1}}, {K3, 1}, K3},
        {"three keys released", {K1, K2, K3}, 0, {{K1, 0}, {K2, 0}, {K3, 0}}, {K3, 0}, K3},
        {"a press of value 2 is written as 2", {K1, K2}, 2, {{K1, 2}, {K1, 0}, {K2, 2}}, {K2, 2}, K2},
        {"the highest key code is sent", {767}, 1, {{767, 1}}, {767, 1}, 767},
        {"a code above 767 is passed over", {K1, 768, K2}, 1, {{K1, 1}, {K1, 0}, {K2, 1}}, {K2, 1}, K2},
        {"a last code above 767 leaves last_key", {K1, 0x300}, 1, {{K1, 1}, {K1, 0}}, {K1, 1}, 0x300},
        {"an expander node behind a key is a key of code 0", {K1, -1}, 1, {{K1, 1}, {K1, 0}, {0, 1}}, {0, 1}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_store();
        expander(31, 0x20, xio_mcp23008, 9, {{0, {K3}}});  // not on pin 4
        fake_bus::add_chip(0x20);
        // A -1 becomes a node with key 0 that points at record 0; other entries keep their code
        // and get -1 as record index.
        for (int k : r.keys) add_key_node(&gpio_keys[4], 4, k < 0 ? 0 : k, k < 0 ? 0 : -1);
        EXPECT_EQ(send_gpio_keys(4, r.value), r.result);
        EXPECT_EQ(sent_keys(), r.sent);
        EXPECT_EQ(last().key, r.last.key);
        EXPECT_EQ(last().value, r.last.value);
        // Record 0 has a chip at its address, so a transfer would be logged if a key pin followed
        // its expander node. None may happen, not even in the row that has such a node.
        EXPECT_TRUE(fake_bus::log().empty());
    }
}

TEST_F(Dispatch, InterruptLinesReadTheirExpanders) {
    struct row {
        const char *name;
        // A 0 bit is a pressed button: 0xFE is pin 0 down, 0xF7 is pin 3 down, 0xFF is nothing
        // down.
        int port20, port21;  // GPIO register values of the two chips
        bool second;         // a second expander on the same line
        events sent;
        key_event last;
    };
    const row rows[] = {
        {"one expander, pin 0 pressed", 0xFE, 0xFF, false, {{K1, 1}, {K1, 0}, {K2, 1}}, {K2, 1}},
        {"one expander, nothing pressed", 0xFF, 0xFF, false, {}, {0, 0}},
        {"two expanders, both pressed", 0xFE, 0xF7, true, {{K1, 1}, {K1, 0}, {K2, 1}, {K3, 1}}, {K3, 1}},
        {"two expanders, only the second pressed", 0xFF, 0xF7, true, {{K3, 1}}, {K3, 1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_store();
        mcp23008(0x20, static_cast<uint8_t>(r.port20));
        // This chip is present in the rows with one expander too. Their expected log names address
        // 20 only, so a chip without a record must not be read.
        fake_bus::add_chip(0x21);
        fake_bus::poke(0x21, {0x0A, 0x80});  // IOCON.BANK = 1: GPIOB at 0x19
        fake_bus::set_inputs(0x21, 1, static_cast<uint8_t>(r.port21));
        expander(23, 0x20, xio_mcp23008, 0x09, {{0, {K1, K2}}});
        if (r.second) expander(23, 0x21, xio_mcp23017b, 0x19, {{3, {K3}}});
        // The value passed for the line does not decide the events: the same 1 types nothing when
        // the chip reads 0xFF.
        send_gpio_keys(23, 1);
        EXPECT_EQ(sent_keys(), r.sent);
        EXPECT_EQ(last().key, r.last.key);
        EXPECT_EQ(last().value, r.last.value);
        strings reads = {"sel 20", "w 20: 09", "r 20: 1"};
        // Records on one line are read in the order their nodes were added, each with its own
        // selection, register write and one-byte read.
        if (r.second) reads.insert(reads.end(), {"sel 21", "w 21: 19", "r 21: 1"});
        EXPECT_EQ(fake_bus::log(), reads);
    }
}

TEST_F(Dispatch, LaterPollsOfAnActiveLineSendNothingAndKeepTheDecodersEvent) {
    mcp23008(0x20, 0xFE);
    expander(23, 0x20, xio_mcp23008, 0x09, {{0, {K1}}});
    send_gpio_keys(23, 1);
    // A key pin in between changes last_key; the line's next poll takes the
    // decoder's event again.
    add_key_node(&gpio_keys[4], 4, K3, -1);
    // The release of K3 makes it the last event, so the next poll of the interrupt line has
    // something to replace.
    send_gpio_keys(4, 0);
    EXPECT_EQ(last().key, K3);
    send_gpio_keys(23, 1);
    // K1 appears once although its line was polled twice: the second read brings the same 0xFE as
    // the first, so no pin has changed.
    EXPECT_EQ(sent_keys(), (events{{K1, 1}, {K3, 0}}));
    EXPECT_EQ(last().key, K1);
    EXPECT_EQ(last().value, 1);
}

TEST_F(Dispatch, AKeyNodeOnAnInterruptLineIsPassedOver) {
    mcp23008(0x20, 0xFE);
    expander(23, 0x20, xio_mcp23008, 0x09, {{0, {K1}}});
    // The key node sits behind the expander node in the same list, so the walk meets it after the
    // decoder has already typed K1.
    add_key_node(&gpio_keys[23], 23, K2, -1);
    send_gpio_keys(23, 1);
    EXPECT_EQ(sent_keys(), (events{{K1, 1}}));
    EXPECT_EQ(fake_bus::log(), (strings{"sel 20", "w 20: 09", "r 20: 1"}));
    // K2 would show up here if the key node had been treated as a press.
    EXPECT_EQ(last().key, K1);
}

TEST_F(Dispatch, AFailedPortReadSendsNothingAndKeepsPrevious) {
    struct row {
        const char *name;
        bool absent;  // no chip at 0x21 until the fault is over
        void (*fault)();
        const char *err;
    };
    const row rows[] = {
        {"no chip at the address", true, [] {}, ""},
        {"write of the register number fails", false, [] { fake_bus::fail_next_write(EIO); }, ""},
        {"read fails", false, [] { fake_bus::fail_next_read(EREMOTEIO); }, ""},
        {"bus never opened", false, [] { iic_fd = -1; }, "I2C address 21 connect: Bad file descriptor\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_store();
        mcp23008(0x20, 0xFE);
        expander(23, 0x20, xio_mcp23008, 0x09, {{0, {K1}}});
        // This leaves K1 as the decoder's last event, which gives the failed read on the other
        // line a known value to keep.
        send_gpio_keys(23, 1);  // pressed and decoded
        // The chip goes away or the transfer fails while the button is released.
        expander(24, 0x21, xio_mcp23008, 0x09, {{0, {K2}}});
        if (!r.absent) {
            mcp23008(0x21, 0xFE);
        }
        // The faults set through fake_bus hit one transfer only, so the second poll below succeeds
        // without any clean-up.
        r.fault();
        const auto out = capture_output([] { send_gpio_keys(24, 1); });
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, r.err);
        EXPECT_EQ(sent_keys(), (events{{K1, 1}}));
        // Had the failed read been stored as a port value, the next good 0xFE might no longer
        // differ in bit 0 and the press of K2 would be lost.
        EXPECT_EQ(xio_devs[1].previous, 0xFF);
        EXPECT_EQ(last().key, K1);  // the decoder's last recorded event
        // Needed by the row that set the descriptor to -1, and without effect in the others. It
        // must come before the second poll.
        iic_fd = fake_bus::fd();
        if (r.absent) {
            mcp23008(0x21, 0xFE);
        }
        // The next good read is decoded against the kept value.
        send_gpio_keys(24, 1);
        EXPECT_EQ(sent_keys(), (events{{K1, 1}, {K2, 1}}));
    }
}

}  // namespace
