// SPDX-License-Identifier: MIT
// I2C register access through the real module on a stand-in bus: the bytes
// handed to write(), the dump format and every failure message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "iic.h"
#include "keymap.h"

namespace {

using events = std::vector<std::pair<int, int>>;
using strings = std::vector<std::string>;

const int iic_fd_at_start = iic_fd;

class Iic : public ::testing::Test {
protected:
    void SetUp() override {
        reset_store();
        // An MCP23017 in IOCON.BANK 1, as the loader leaves it, and an
        // MCP23008, each with a different value in every writable register.
        fake_bus::add_chip(0x20);
        // At power-on 0x0A is IOCON, and 0x80 sets its BANK bit. From here on port A sits at 0x00
        // to 0x0A and port B at 0x10 to 0x1A, which the next pokes rely on.
        fake_bus::poke(0x20, {0x0A, 0x80});
        // The first byte is the register pointer and the rest fill 0x00 to 0x06 in turn. The 0x84
        // lands in IOCON and keeps the BANK bit set; without it the layout would switch back in
        // the middle of the set-up.
        fake_bus::poke(0x20, {0x00, 0x0F, 0x01, 0x02, 0x03, 0x04, 0x84, 0xF0});
        // In the split layout 0x0A is port A's output latch, no longer IOCON, so this write does
        // not disturb the layout.
        fake_bus::poke(0x20, {0x0A, 0x5A});
        fake_bus::poke(0x20, {0x10, 0xF3, 0x10, 0x20, 0x30, 0x40, 0x84, 0x3F});
        // The latch goes last. Enabling port B's pull-ups has already raised pin 5, whose
        // interrupt is on, so INTCAP keeps 0x23 from before output pin 2 went high, while GPIO now
        // reads 0x27.
        fake_bus::poke(0x20, {0x1A, 0xA5});
        fake_bus::add_chip(0x07, vb::ChipType::mcp23008);
        fake_bus::poke(0x07, {0x00, 0x7E, 0x11, 0x22, 0x33, 0x44, 0x04, 0x81});
        fake_bus::poke(0x07, {0x0A, 0x66});
    }
};

TEST_F(Iic, DescriptorIsZeroBeforeOpen) { EXPECT_EQ(iic_fd_at_start, 0); }

TEST_F(Iic, OpenWithoutTheBusReportsIt) {
    // With a real bus present the open could succeed, and the expected message would not appear.
    if (access("/dev/i2c-1", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/i2c-1";
    int result = 0;
    const auto out = capture_output([&] { result = iic_open(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(iic_fd, -1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "/dev/i2c-1: No such file or directory\n");
}

TEST_F(Iic, WriteSendsTheRegisterThenTheData) {
    struct row {
        const char *name;
        int address;
        int reg;
        std::vector<uint8_t> data;
        void (*fault)();
        int result;
        strings log;
        const char *err;
    };
    const std::vector<uint8_t> seven = {0xFF, 0x00, 0x01, 0x00, 0x00, 0x84, 0xFF};
    // Eleven is the largest count accepted, since the next one up, twelve, is refused in a later
    // test. With the register in front it makes a transfer of 12 bytes.
    const std::vector<uint8_t> eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // It captures nothing, so it converts to the plain function pointer in row, as the other fault
    // lambdas must.
    auto none = [] {};
    // The result counts the register byte too, so one data byte gives 2 and none gives 1. With
    // iic_fd at -1 both the selection and the write report an error, and nothing reaches the log.
    const row rows[] = {
        {"one byte", 0x20, 0x0A, {0x84}, none, 2, {"sel 20", "w 20: 0a 84"}, ""},
        {"seven bytes", 0x20, 0x10, seven, none, 8, {"sel 20", "w 20: 10 ff 00 01 00 00 84 ff"}, ""},
        {"no data", 0x20, 0x05, {}, none, 1, {"sel 20", "w 20: 05"}, ""},
        {"eleven bytes", 0x20, 0x00, eleven, none, 12, {"sel 20", "w 20: 00 01 02 03 04 05 06 07 08 09 0a 0b"}, ""},
        {"low 8 bits of the register", 0x20, 0x110, {0x00}, none, 2, {"sel 20", "w 20: 10 00"}, ""},
        {"no chip at the address",
         0x27,
         0x0A,
         {0x84},
         none,
         -1,
         {"sel 27", "w 27: 0a 84 !EREMOTEIO"},
         "iic write data: Remote I/O error\n"},
        {"bus never opened",
         0x20,
         0x0A,
         {0x84},
         [] { iic_fd = -1; },
         -1,
         {},
         "I2C address 20 connect: Bad file descriptor\niic write data: Bad file descriptor\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Drops the chips from SetUp, empties the log and gives iic_fd back to the bus. The fault
        // has to come after this, or it would be undone.
        reset_store();
        fake_bus::add_chip(0x20);
        r.fault();
        int result = 0;
        const auto out = capture_output(
            [&] { result = iic_write(r.address, r.reg, r.data.data(), static_cast<int>(r.data.size())); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(fake_bus::log(), r.log);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, r.err);
    }
}

TEST_F(Iic, AFailedSelectionStillWritesOnTheOldOne) {
    const uint8_t byte = 0x01;
    // Leaves 0x20 selected, the address that the failed selections below fall back on. The rows
    // never reset the store, because that would lose it.
    ASSERT_EQ(iic_write(0x20, 0x0A, &byte, 1), 2);
    struct row {
        const char *name;
        int address;
        void (*fault)();
        const char *err;
    };
    // The first failure is injected. The second comes from the address itself, as 0x80 is one past
    // the seven-bit range.
    const row rows[] = {
        {"address busy", 0x21, [] { fake_bus::fail_next_select(EBUSY); },
         "I2C address 21 connect: Device or resource busy\n"},
        {"address out of range", 0x80, [] {}, "I2C address 80 connect: Invalid argument\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        r.fault();
        int result = 0;
        const auto out = capture_output([&] { result = iic_write(r.address, 0x0A, &byte, 1); });
        EXPECT_EQ(result, 2);
        EXPECT_EQ(out.err, r.err);
        EXPECT_EQ(fake_bus::log().back(), "w 20: 0a 01");
    }
}

TEST_F(Iic, TooManyDataBytesAreRefusedWithoutTouchingTheBuffer) {
    const uint8_t twelve[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    for (int count : {12, 100, -1}) {
        SCOPED_TRACE(count);
        // 0x5A is neither the register nor one of the data bytes, so a single byte copied before
        // the refusal would show.
        std::memset(iic_buf, 0x5A, sizeof iic_buf);
        int result = 0;
        const auto out = capture_output([&] { result = iic_write(0x20, 0x0A, twelve, count); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out.err, "iic write data: Invalid argument\n");
        // An empty log means the count is checked before the address is selected, not just before
        // the write.
        EXPECT_TRUE(fake_bus::log().empty());
        for (uint8_t b : iic_buf) EXPECT_EQ(b, 0x5A);
    }
}

TEST_F(Iic, DumpPrintsTheRegisterBlock) {
    struct row {
        const char *name;
        int address;
        int reg;
        void (*fault)();
        const char *out;
        const char *err;
    };
    auto none = [] {};
    // GPIO is worked out from the other registers. On port A, pins 4 to 7 are outputs showing 5
    // from the latch 0x5A, and the released inputs read 0 except pin 0, which IPOL inverts, giving
    // 0x51.
    const row rows[] = {
        {"port A", 0x20, 0x00, none,
         "Wrote 1 bytes to device 20 on /dev/i2c-1\nRead 11 bytes from 20/00\n"
         "  0f  01  02  03  04  84  f0  00  00  51  5a\n",
         ""},
        {"port B", 0x20, 0x10, none,
         "Wrote 1 bytes to device 20 on /dev/i2c-1\nRead 11 bytes from 20/10\n"
         "  f3  10  20  30  40  84  3f  20  23  27  a5\n",
         ""},
        {"address below 0x10", 0x07, 0x00, none,
         "Wrote 1 bytes to device 07 on /dev/i2c-1\nRead 11 bytes from 07/00\n"
         "  7e  11  22  33  44  04  81  00  00  11  66\n",
         ""},
        {"write fails, the read goes on", 0x20, 0x00, [] { fake_bus::fail_next_write(EREMOTEIO); },
         "Read 11 bytes from 20/00\n  0f  01  02  03  04  84  f0  00  00  51  5a\n",
         "Error writing to i2c: Remote I/O error\n"},
        {"read fails", 0x20, 0x00, [] { fake_bus::fail_next_read(EREMOTEIO); },
         "Wrote 1 bytes to device 20 on /dev/i2c-1\n", "Error reading from i2c: Remote I/O error\n"},
        {"read returns nothing", 0x20, 0x00, [] { fake_bus::short_next_read(0); },
         "Wrote 1 bytes to device 20 on /dev/i2c-1\nRead 0 bytes from 20/00\n\n", ""},
        {"short read", 0x20, 0x00, [] { fake_bus::short_next_read(3); },
         "Wrote 1 bytes to device 20 on /dev/i2c-1\nRead 3 bytes from 20/00\n  0f  01  02\n", ""},
        {"bus never opened", 0x20, 0x00, [] { iic_fd = -1; }, "",
         "I2C address 20 connect: Bad file descriptor\nError writing to i2c: Bad file descriptor\n"
         "Error reading from i2c: Bad file descriptor\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        iic_fd = fake_bus::fd();
        fake_bus::reset();
        // Called by hand because the framework runs it once per test, not per row. A dump reads
        // INTCAP and GPIO, which releases port B's pending interrupt, so the next row needs
        // freshly built chips.
        SetUp();
        r.fault();
        const auto out = capture_output([&] { iic_dump(r.address, r.reg); });
        EXPECT_EQ(out.out, r.out);
        EXPECT_EQ(out.err, r.err);
    }
}

TEST_F(Iic, DumpSelectsWritesThePointerAndReadsEleven) {
    capture_output([] { iic_dump(0x20, 0x10); });
    EXPECT_EQ(fake_bus::log(), (strings{"sel 20", "w 20: 10", "r 20: 11"}));
}

TEST_F(Iic, PortReadReturnsTheByteRead) {
    xio_devs[0] = {};
    xio_devs[0].kind = xio_mcp23017b;
    xio_devs[0].address = 0x20;
    // Port B's GPIO in the split layout that SetUp leaves behind.
    xio_devs[0].port_reg = 0x19;
    xio_devs[0].previous = 0xFF;
    xio_devs[0].mask = 0x80;
    // Pin 7 gets a key so that a read which decoded the press would show up in sent_keys.
    add_key_node(&xio_devs[0].keys[7], 7, 30, -1);
    xio_count = 1;
    fake_bus::set_inputs(0x20, 1, 0x7F);
    EXPECT_EQ(iic_read_port(0), 0x7F);
    EXPECT_EQ(fake_bus::log(), (strings{"sel 20", "w 20: 19", "r 20: 1"}));
    fake_bus::set_inputs(0x20, 1, 0xFF);
    EXPECT_EQ(iic_read_port(0), 0xFF);
    // A read that brings no byte gives no value; the read decodes nothing itself.
    fake_bus::set_inputs(0x20, 1, 0x00);
    // The pins are all low here, so -1 must stay distinct from 0x00, which would mean eight
    // pressed buttons.
    fake_bus::short_next_read(0);
    EXPECT_EQ(iic_read_port(0), -1);
    EXPECT_TRUE(sent_keys().empty());
    EXPECT_EQ(xio_devs[0].previous, 0xFF);
}

}  // namespace

namespace {

// The check's probe: only the register pointer is written, and of 0x00..0x0B
// every register comes back but 0x08 and 0x09 (INTCAP and GPIO in the
// split-bank layout and on an MCP23008), left 0. After 0x0A the split-bank
// MCP23017 goes on at port B's IODIR, the MCP23008 wraps to its own; a chip
// that is not there is -1 without a word.
TEST_F(Iic, ProbeReadsFromTheFirstRegisterAndChangesNone) {
    struct row {
        const char *name;
        int address;
        int result;
        std::vector<uint8_t> regs;  // 12 bytes on success
        strings log;
    };
    // The first read covers 0x00 to 0x07 and the second 0x0A and 0x0B, so ten bytes arrive for
    // twelve places. Without a chip the pointer write fails and no read follows.
    const row rows[] = {
        {"mcp23017_split_banks",
         0x20,
         0,
         {0x0F, 0x01, 0x02, 0x03, 0x04, 0x84, 0xF0, 0x00, 0x00, 0x00, 0x5A, 0xF3},
         {"sel 20", "w 20: 00", "r 20: 8", "w 20: 0a", "r 20: 2"}},
        {"mcp23008_wraps_to_iodir",
         0x07,
         0,
         {0x7E, 0x11, 0x22, 0x33, 0x44, 0x04, 0x81, 0x00, 0x00, 0x00, 0x66, 0x7E},
         {"sel 07", "w 07: 00", "r 07: 8", "w 07: 0a", "r 07: 2"}},
        {"no_chip", 0x21, -1, {}, {"sel 21", "w 21: 00 !EREMOTEIO"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The log keeps growing across rows, so only the entries added after this point are
        // compared.
        const size_t before = fake_bus::log().size();
        uint8_t regs[iic_probe_length] = {};
        int result = 0;
        const auto out = capture_output([&] { result = iic_probe(r.address, regs); });
        EXPECT_EQ(result, r.result);
        if (r.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(regs, regs + iic_probe_length), r.regs);
        }
        EXPECT_EQ(strings(fake_bus::log().begin() + static_cast<long>(before), fake_bus::log().end()), r.log);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
    }
}

// A press waiting on the expander when the check runs beside the daemon: the
// probe leaves the interrupt pending in every layout, so the daemon still
// reads the press (a read of INTCAP or GPIO would release it unseen).
TEST_F(Iic, ProbeLeavesAPendingInterruptPending) {
    struct row {
        const char *name;
        vb::ChipType type;
        bool split_banks;
    };
    const row rows[] = {
        {"mcp23017_power_on_layout", vb::ChipType::mcp23017, false},
        {"mcp23017_split_banks", vb::ChipType::mcp23017, true},
        {"mcp23008", vb::ChipType::mcp23008, false},
    };
    constexpr int address = 0x24;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_bus::add_chip(address, r.type);
        // Must come before chip_reg_addr below, which looks up the register's address in the
        // chip's current layout.
        if (r.split_banks) fake_bus::poke(address, {0x0A, 0x80});
        vb::Chip &c = fake_bus::chip(address);
        // All pins are high before the interrupt is enabled, so the press is the one change that
        // can raise it.
        fake_bus::set_inputs(address, 0, 0xFF);
        fake_bus::poke(address, {static_cast<uint8_t>(vb::chip_reg_addr(c, 0, vb::reg_gpinten)), 0x01});
        vb::chip_set_pin(c, 0, 0, false);  // pressed: INTF and INTCAP hold it, INT is active
        // Without a pending interrupt to begin with, the checks after the probe would prove
        // nothing.
        ASSERT_EQ(c.reg[0][vb::reg_intf], 0x01);
        uint8_t regs[iic_probe_length] = {};
        int result = -1;
        capture_output([&] { result = iic_probe(address, regs); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(c.reg[0][vb::reg_intf], 0x01);
        // INT is active low here, so a low line means the press is still being signalled.
        EXPECT_FALSE(vb::chip_int_high(c, 0));
    }
}

}  // namespace
