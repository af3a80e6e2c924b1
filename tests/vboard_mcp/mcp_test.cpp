// SPDX-License-Identifier: MIT
// The expander model against the chips' documented behaviour.
#include "mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vb::Chip;
using vb::ChipType;

// One step of a case: a transaction, a pin change, or something to check.
enum class Op { write, read, pin, reg, int_high, open_drain, pointer, rewrites };

// One flat record serves each kind of step. An operation reads the fields it needs and the rest
// keep their zero defaults, so W and R can leave them out.
struct Step {
    Op op;
    // The first byte sent sets the register pointer and the others are data: {0x0C, 0x44, 0x33} in
    // BANK 0 puts 0x44 in port A's pull-ups and 0x33 in port B's. For a read, the number of
    // expected bytes is also the number requested.
    std::vector<uint8_t> bytes;  // write: bytes sent; read: bytes expected
    int port = 0;
    int index = 0;  // pin number or register index
    int value = 0;  // pin level, register value, INT level, ...
};

// With a single byte this moves the pointer and changes no register, which is how the cases choose
// where the next R starts.
Step W(std::vector<uint8_t> b) { return {Op::write, std::move(b)}; }
// A read carries no address and goes on where the last transfer stopped. After W({0x0C}), two
// separate one-byte reads return 0x5A and then 0xA5 from neighbouring registers.
Step R(std::vector<uint8_t> expected) { return {Op::read, std::move(expected)}; }
// A button pulls its pin low, so a press is level 0. With pull-ups 0xF0, pressing pins 4 and 0
// gives 0xE0: pin 4 drops, while pin 0 has no pull-up and read 0 already.
Step Press(int port, int pin) { return {Op::pin, {}, port, pin, 0}; }
Step Release(int port, int pin) { return {Op::pin, {}, port, pin, 1}; }
// Looks straight into the model's registers. A bus read of GPIO or INTCAP would clear a pending
// interrupt and so change the state being checked.
Step Reg(int port, int index, int value) { return {Op::reg, {}, port, index, value}; }
// The value is the level on the line, not whether an interrupt is active; which level means active
// depends on the IOCON bits.
Step IntHigh(int port, bool high) { return {Op::int_high, {}, port, 0, high}; }
Step OpenDrain(bool od) { return {Op::open_drain, {}, 0, 0, od}; }
// The expected pointer is the one left after the transfer: four bytes read from 0x14 in BANK 0
// come from 0x14, 0x15, 0x00 and 0x01, leaving 0x02.
Step Pointer(int v) { return {Op::pointer, {}, 0, 0, v}; }
// Setting BANK with a write that ends there counts 0. A burst that changes BANK and goes on with
// further bytes counts 1.
Step Rewrites(int n) { return {Op::rewrites, {}, 0, 0, n}; }

// The steps act in order on one chip fresh from reset, so each relies on what the earlier ones
// left behind; inserting a step can change the result of those after it.
struct Case {
    const char *name;
    ChipType type;
    std::vector<Step> steps;
};

constexpr ChipType x17 = ChipType::mcp23017;
constexpr ChipType x08 = ChipType::mcp23008;
using namespace vb;  // register indices

// Addresses below are the BANK 0 ones unless a case switches to BANK 1
// (W({0x0A, 0x80})), where port A sits at 0x00.. and port B at 0x10...
// One row per data-sheet case, laid out by hand.
// clang-format off
const std::vector<Case> cases = {
    // Power-on state and layouts
    {"power_on_23017", x17, {OpenDrain(false), IntHigh(0, true), IntHigh(1, true),
        W({0x00}), R({0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        Pointer(0x00)}},
    {"power_on_23008", x08, {IntHigh(0, true), W({0x00}), R({0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        Pointer(0x00)}},
    {"bank0_ports_interleaved", x17, {W({0x01, 0x0F}), W({0x0C, 0x44, 0x33}),
        Reg(0, reg_iodir, 0xFF), Reg(1, reg_iodir, 0x0F), Reg(0, reg_gppu, 0x44), Reg(1, reg_gppu, 0x33)}},
    {"iocon_one_register_bit0_reads_0", x17, {W({0x0B, 0x07}), W({0x0A}), R({0x06, 0x06}),
        Reg(0, reg_iocon, 0x06), Reg(1, reg_iocon, 0x06), OpenDrain(true)}},
    {"bank_switch_to_split_blocks", x17, {W({0x0A, 0x80}), Rewrites(0),
        W({0x10, 0x0F}), Reg(1, reg_iodir, 0x0F), W({0x05}), R({0x80}), W({0x15}), R({0x80}),
        W({0x0A, 0x5A}), Reg(0, reg_olat, 0x5A), Reg(0, reg_iocon, 0x80)}},
    {"bank_switch_back_to_interleaved", x17, {W({0x0A, 0x80}), W({0x15, 0x00}), W({0x0A, 0x04}),
        Reg(0, reg_iocon, 0x04), Reg(0, reg_olat, 0x00), Rewrites(0)}},
    {"bank_change_mid_burst_keeps_old_map", x17, {W({0x08, 0x00, 0x00, 0x80, 0x80, 0x12}),
        Reg(0, reg_gppu, 0x12), Reg(0, reg_iocon, 0x80), Pointer(0x0D), Rewrites(1),
        W({0x10, 0x0F}), Reg(1, reg_iodir, 0x0F), Rewrites(1)}},
    // Unimplemented and read-only registers
    {"unimplemented_bank0", x17, {W({0x16, 0x55}), W({0x16}), R({0x00, 0xFF}), W({0xFF}), R({0x00})}},
    {"unimplemented_bank1_hole", x17, {W({0x0A, 0x80}), W({0x0C, 0x55}), Reg(0, reg_gppu, 0),
        W({0x0B}), R({0x00, 0xFF}), W({0x1B}), R({0x00, 0xFF})}},
    {"unimplemented_23008", x08, {W({0x0B, 0x55}), W({0x0B}), R({0x00, 0xFF})}},
    {"intf_intcap_read_only", x17, {W({0x0E, 0xFF, 0xFF, 0xFF, 0xFF}),
        Reg(0, reg_intf, 0), Reg(1, reg_intf, 0), Reg(0, reg_intcap, 0), Reg(1, reg_intcap, 0)}},
    // Sequential addressing
    {"bank0_read_rolls_over", x17, {W({0x14, 0x11, 0x22}), W({0x14}), R({0x11, 0x22, 0xFF, 0xFF}),
        Pointer(0x02)}},
    {"bank0_write_rolls_over", x17, {W({0x15, 0x22, 0x0F}), Reg(1, reg_olat, 0x22), Reg(0, reg_iodir, 0x0F)}},
    {"bank1_skips_hole_and_rolls_over", x17, {W({0x0A, 0x80}), W({0x0A, 0x33, 0x0F}),
        Reg(0, reg_olat, 0x33), Reg(1, reg_iodir, 0x0F), W({0x1A, 0x22}),
        W({0x09}), R({0x00, 0x33, 0x0F, 0x00}), W({0x1A}), R({0x22, 0xFF}), Pointer(0x01)}},
    {"mcp23008_rolls_over", x08, {W({0x0A, 0x11, 0x0F}), Reg(0, reg_olat, 0x11), Reg(0, reg_iodir, 0x0F),
        W({0x0A}), R({0x11, 0x0F})}},
    {"seqop_bank0_toggles_in_pair", x17, {W({0x0A, 0x20}), W({0x0C, 0xFF, 0x00, 0x0F}),
        Reg(0, reg_gppu, 0x0F), Reg(1, reg_gppu, 0x00),
        W({0x12}), R({0x0F, 0x00, 0x0F}), Pointer(0x13)}},
    {"seqop_bank1_stays", x17, {W({0x0A, 0xA0}), W({0x13, 1, 2, 3}), Reg(1, reg_defval, 3),
        Reg(1, reg_intcon, 0), W({0x13}), R({3, 3, 3}), Pointer(0x13)}},
    {"seqop_23008_stays", x08, {W({0x05, 0x20}), W({0x03, 1, 2, 3}), Reg(0, reg_defval, 3),
        Reg(0, reg_intcon, 0)}},
    {"pointer_survives_stop", x17, {W({0x0C, 0x5A, 0xA5}), W({0x0C}), R({0x5A}), R({0xA5}), Pointer(0x0E)}},
    // Pin levels
    {"pullups_and_buttons", x17, {W({0x12}), R({0x00, 0x00}), W({0x0C, 0xF0}), W({0x12}), R({0xF0}),
        Press(0, 4), Press(0, 0), W({0x12}), R({0xE0}), W({0x0D, 0xFF}), Press(1, 7), W({0x13}), R({0x7F})}},
    {"output_pins_read_latch", x17, {W({0x00, 0x0F}), W({0x14, 0xA0}), W({0x0C, 0xFF}), Press(0, 7),
        Press(0, 1), W({0x12}), R({0xAD})}},
    {"gpio_write_goes_to_olat", x17, {W({0x12, 0x5A, 0xA5}), Reg(0, reg_olat, 0x5A), Reg(1, reg_olat, 0xA5),
        W({0x14}), R({0x5A, 0xA5})}},
    {"ipol_inverts_gpio", x17, {W({0x0C, 0xFF}), W({0x02, 0x81}), W({0x12}), R({0x7E}),
        Press(0, 0), W({0x12}), R({0x7F})}},
    // Interrupt-on-change
    {"press_raises_change_interrupt", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), Reg(0, reg_intf, 0),
        IntHigh(0, true), Press(0, 0), Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFE),
        IntHigh(0, false), IntHigh(1, true)}},
    {"pullup_switch_on_is_a_change", x17, {W({0x04, 0x01}), W({0x0C, 0xFF}), Reg(0, reg_intf, 0x01),
        Reg(0, reg_intcap, 0xFF)}},
    {"only_enabled_input_pins", x17, {W({0x0C, 0xFF}), W({0x00, 0xFE}), W({0x04, 0x03}), Press(0, 2),
        W({0x14, 0x01}), Press(0, 0), Reg(0, reg_intf, 0), IntHigh(0, true),
        Press(0, 1), Reg(0, reg_intf, 0x02)}},
    {"later_changes_raise_nothing", x17, {W({0x0C, 0xFF}), W({0x04, 0x03}), Press(0, 0), Press(0, 1),
        Release(0, 0), Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFE), IntHigh(0, false)}},
    {"gpio_read_clears_new_level_is_reference", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0),
        W({0x12}), R({0xFE}), Reg(0, reg_intf, 0), IntHigh(0, true),
        Release(0, 0), Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFF), IntHigh(0, false),
        W({0x12}), R({0xFF}), IntHigh(0, true)}},
    {"change_undone_while_pending_is_gone_after_clear", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}),
        Press(0, 0), Release(0, 0), Reg(0, reg_intcap, 0xFE), W({0x12}), R({0xFF}),
        Reg(0, reg_intf, 0), IntHigh(0, true)}},
    {"intcap_read_clears", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0), W({0x10}), R({0xFE}),
        Reg(0, reg_intf, 0), Reg(0, reg_intcap, 0xFE), IntHigh(0, true)}},
    {"intf_read_does_not_clear", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0), W({0x0E}),
        R({0x01}), Reg(0, reg_intf, 0x01), IntHigh(0, false)}},
    {"writes_clear_nothing", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0),
        W({0x0E, 0, 0, 0, 0, 0}), Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFE), IntHigh(0, false)}},
    {"clear_takes_effect_after_the_byte", x17, {W({0x0A, 0x80}), W({0x06, 0xFF}), W({0x02, 0x01}),
        Press(0, 0), Press(0, 1), W({0x07}), R({0x01, 0xFE, 0xFC}), Reg(0, reg_intf, 0)}},
    {"ports_clear_separately", x17, {W({0x0C, 0xFF, 0xFF}), W({0x04, 0x01, 0x01}), Press(0, 0),
        Press(1, 0), W({0x12}), R({0xFE}), Reg(0, reg_intf, 0), Reg(1, reg_intf, 0x01),
        IntHigh(0, true), IntHigh(1, false)}},
    {"ipol_write_raises_no_change", x17, {W({0x0C, 0xFF}), W({0x04, 0x01}), W({0x02, 0x01}),
        Reg(0, reg_intf, 0), IntHigh(0, true)}},
    {"intcap_holds_inverted_value", x17, {W({0x0C, 0xFF}), W({0x02, 0x01}), W({0x04, 0x01}), Press(0, 0),
        Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFF)}},
    {"defval_compared_after_ipol", x17, {W({0x0C, 0xFF}), W({0x02, 0x01}), W({0x08, 0x01}),
        W({0x04, 0x01}), Reg(0, reg_intf, 0), Press(0, 0), Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFF)}},
    {"defval_fires_when_enabled", x17, {W({0x0C, 0xFF}), W({0x08, 0x01}), W({0x04, 0x01}),
        Reg(0, reg_intf, 0x01), Reg(0, reg_intcap, 0xFF)}},
    {"defval_stays_active_while_differing", x17, {W({0x0C, 0xFF}), W({0x06, 0x01}), W({0x08, 0x01}),
        W({0x04, 0x01}), Reg(0, reg_intf, 0), Press(0, 0), Reg(0, reg_intf, 0x01),
        W({0x12}), R({0xFE}), Reg(0, reg_intf, 0x01), IntHigh(0, false),
        Release(0, 0), W({0x12}), R({0xFF}), Reg(0, reg_intf, 0), IntHigh(0, true)}},
    {"intcap_read_returns_capture_then_refires", x17, {W({0x0C, 0xFF}), W({0x06, 0x01}), W({0x08, 0x01}),
        W({0x04, 0x01}), Press(0, 0), Press(0, 1), W({0x10}), R({0xFE}), Reg(0, reg_intf, 0x01),
        Reg(0, reg_intcap, 0xFC)}},
    // INT outputs
    {"int_push_pull_active_high", x17, {W({0x0A, 0x02}), OpenDrain(false), IntHigh(0, false),
        W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0), IntHigh(0, true), IntHigh(1, false)}},
    {"int_open_drain_overrides_intpol", x17, {W({0x0A, 0x06}), OpenDrain(true), IntHigh(0, true),
        W({0x0C, 0xFF}), W({0x04, 0x01}), Press(0, 0), IntHigh(0, false), IntHigh(1, true)}},
    {"mirror_off_port_b_own_pin", x17, {W({0x0A, 0x04}), W({0x0D, 0xFF}), W({0x05, 0x80}), Press(1, 7),
        IntHigh(1, false), IntHigh(0, true)}},
    {"mirror_on_ors_both", x17, {W({0x0A, 0x44}), W({0x0D, 0xFF}), W({0x05, 0x80}), Press(1, 7),
        IntHigh(0, false), IntHigh(1, false), W({0x13}), R({0x7F}), IntHigh(0, true), IntHigh(1, true)}},
    // MCP23008
    {"mcp23008_iocon_without_bank_mirror", x08, {W({0x05, 0xFF}), W({0x05}), R({0x3E}),
        W({0x0A, 0x84}), Reg(0, reg_olat, 0x84), Reg(0, reg_iocon, 0x3E), W({0x09, 0x3C}),
        Reg(0, reg_olat, 0x3C)}},
    {"mcp23008_one_int_pin", x08, {W({0x06, 0xFF}), W({0x02, 0x10}), W({0x05, 0x04}), Press(0, 4),
        IntHigh(0, false), IntHigh(1, true), W({0x09}), R({0xEF}), IntHigh(0, true)}},
};
// clang-format on

void PrintTo(const Case &k, std::ostream *os) { *os << k.name; }

// The chip is a local of the test body, so the fixture has nothing to hold.
class ChipCase : public testing::TestWithParam<Case> {};

TEST_P(ChipCase, BehavesAsDocumented) {
    const Case &k = GetParam();
    Chip c;
    // The transfers below are handed to the chip directly, so the bytes of a step never include
    // this bus address.
    chip_reset(c, k.type, 0x20);
    for (size_t i = 0; i < k.steps.size(); ++i) {
        const Step &s = k.steps[i];
        // Steps have no names of their own; the index tells which one of a long row failed.
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
        case Op::write:
            // A short transfer ends the case, because the later steps would run against a state
            // the row did not plan for.
            ASSERT_EQ(chip_write(c, s.bytes.data(), s.bytes.size()), int(s.bytes.size()));
            break;
        case Op::read: {
            // No row expects 0xEE, so a byte the model failed to fill shows up as a mismatch.
            std::vector<uint8_t> got(s.bytes.size(), 0xEE);
            ASSERT_EQ(chip_read(c, got.data(), got.size()), int(got.size()));
            EXPECT_EQ(got, s.bytes);
            break;
        }
        case Op::pin:
            // The level changes here, but what is read back depends on the direction. With IODIR
            // 0x0F, OLAT 0xA0 and pull-ups 0xFF, pressing pins 7 and 1 reads 0xAD: the upper half
            // comes from the latch, so pin 7 has no effect, and the lower half loses pin 1.
            chip_set_pin(c, s.port, s.index, s.value != 0);
            break;
        case Op::reg:
            // The cast makes a failure print a number instead of a character. Checks of INTCAP
            // rely on the first change being kept: pressing pin 0 and then pin 1 leaves 0xFE until
            // the interrupt is cleared.
            EXPECT_EQ(int(c.reg[s.port][s.index]), s.value) << "port " << s.port << " register " << s.index;
            break;
        case Op::int_high:
            // With mirroring on, a press on port B must pull both outputs low, so rows check the
            // other port's output as well.
            EXPECT_EQ(chip_int_high(c, s.port), s.value != 0) << "INT of port " << s.port;
            break;
        case Op::open_drain:
            // Open drain wins over the polarity bit: IOCON 0x06 sets both, and an interrupt still
            // pulls the line low.
            EXPECT_EQ(chip_int_open_drain(c), s.value != 0);
            break;
        case Op::pointer:
            EXPECT_EQ(int(c.pointer), s.value);
            break;
        case Op::rewrites:
            EXPECT_EQ(int(c.bank_rewrites), s.value);
            break;
        }
    }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(DataSheet, ChipCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Every writable register is reached at its documented address in each
// layout, and a write there touches nothing else.
TEST(ChipMap, WritableRegistersAtDocumentedAddresses) {
    // The expected addresses come from formulas written here, independent of the model's own map.
    // Index 5 of port B, for example, is 2 * 5 + 1 = 0x0B in BANK 0 and 0x10 + 5 = 0x15 in BANK 1.
    struct Layout {
        const char *name;
        ChipType type;
        // Zero means no set-up write. That matters for the MCP23008, where 0x0A is the output
        // latch and not IOCON.
        uint8_t iocon;
        int ports;
        int (*addr)(int port, int index);
    };
    const Layout layouts[] = {
        {"bank0", x17, 0x00, 2, [](int p, int i) { return 2 * i + p; }},
        {"bank1", x17, 0x80, 2, [](int p, int i) { return 0x10 * p + i; }},
        {"mcp23008", x08, 0x00, 1, [](int, int i) { return i; }},
    };
    // INTF and INTCAP are missing because they are read-only, GPIO because a write to it lands in
    // OLAT, and IOCON because both ports share it and it can move the whole map.
    const int writable[] = {reg_iodir, reg_ipol, reg_gpinten, reg_defval, reg_intcon, reg_gppu, reg_olat};
    for (const Layout &l : layouts) {
        for (int p = 0; p < l.ports; ++p) {
            for (int i = 0; i < reg_count; ++i) {
                Chip c;
                chip_reset(c, l.type, 0x20);
                // A chip leaves reset in BANK 0, so 0x0A is the right address for IOCON even when
                // the layout under test is BANK 1.
                const uint8_t set_bank[] = {0x0A, l.iocon};
                if (l.iocon) chip_write(c, set_bank, 2);
                EXPECT_EQ(chip_reg_addr(c, p, i), l.addr(p, i)) << l.name << " port " << p << " index " << i;
            }
            for (int i : writable) {
                // Each register gets a fresh chip, so a stray write cannot hide behind a value
                // left by an earlier round.
                Chip c;
                chip_reset(c, l.type, 0x20);
                const uint8_t set_bank[] = {0x0A, l.iocon};
                if (l.iocon) chip_write(c, set_bank, 2);
                // Taken after the BANK switch, so that the switch itself does not count as a
                // change.
                const Chip before = c;
                // The value names its target: index 6 of port 1 gives 0x40 | 0x0C | 1 = 0x4D. The
                // largest index, 10, gives 0x14 after the shift and does not reach the 0x40 bit,
                // so no two registers get the same value.
                const uint8_t v = uint8_t(0x40 | (i << 1) | p);
                const uint8_t w[] = {uint8_t(l.addr(p, i)), v};
                chip_write(c, w, 2);
                // Both ports are compared even for the chip with one, so a write that strays into
                // the second set of registers is noticed.
                for (int q = 0; q < 2; ++q)
                    for (int j = 0; j < reg_count; ++j) {
                        const bool target = q == p && j == i;
                        if (j == reg_gpio && !target) continue;  // follows GPPU and OLAT
                        EXPECT_EQ(c.reg[q][j], target ? v : before.reg[q][j])
                            << l.name << " wrote port " << p << " index " << i << ", saw port " << q << " index " << j;
                    }
            }
        }
    }
    Chip c8;
    chip_reset(c8, x08, 0x20);
    // The MCP23008 has no second port, and an index equal to reg_count is one past the last
    // register; both must give -1 instead of an address.
    EXPECT_EQ(chip_reg_addr(c8, 1, reg_gpio), -1);
    EXPECT_EQ(chip_reg_addr(c8, 0, reg_count), -1);
}

// What morvex sends: set-up of each configured port, then port reads while
// the interrupt line is low.
struct DaemonCase {
    const char *name;
    ChipType type;
    int port;      // port under test
    bool restart;  // set-up run a second time on a chip left in BANK 1
};

void PrintTo(const DaemonCase &k, std::ostream *os) { *os << k.name; }

// GoogleTest builds a new fixture for each case, so the chip is never carried over from one to the
// next; the restart cases repeat the set-up inside one test.
class DaemonSequence : public testing::TestWithParam<DaemonCase> {
protected:
    Chip c{};

    // ASSERT needs a function returning void, and on failure it leaves this helper but not its
    // caller.
    void send(std::vector<uint8_t> b) { ASSERT_EQ(chip_write(c, b.data(), b.size()), int(b.size())); }

    // Works from either BANK state. The first write selects BANK 1 or lands in port A's latch, the
    // second clears that latch, and after that the port's registers form one block from start.
    // Returns the block as read back, and that read also clears the interrupt raised by the
    // set-up.
    std::vector<uint8_t> set_up_port(uint8_t start, uint8_t mask) {
        // 0x84 is BANK (0x80) plus open drain (0x04). On a 23017 in BANK 0 this address is IOCON;
        // on one already in BANK 1, and on the MCP23008, it is OLAT.
        send({0x0A, 0x84});
        // By now 0x0A is the output latch in each case, so this removes the 0x84 that may have
        // landed there.
        send({0x0A, 0x00});
        // Fills seven registers in a row, from IODIR to GPPU. IOCON gets the value it already has,
        // so the map does not move in mid-burst. The pull-ups come last, after the interrupt
        // enable, so switching them on counts as a change on the enabled pins.
        send({start, 0xFF, 0x00, mask, 0x00, 0x00, 0x84, 0xFF});
        send({start});
        // Eleven registers are the whole block of a port, INTCAP and GPIO included.
        std::vector<uint8_t> dump(11);
        EXPECT_EQ(chip_read(c, dump.data(), dump.size()), 11);
        return dump;
    }

    // Writing just the address sets the pointer, and the read that follows returns the levels and
    // clears the port's interrupt.
    uint8_t read_port(uint8_t port_reg) {
        uint8_t v = 0xEE;
        const uint8_t r[] = {port_reg};
        EXPECT_EQ(chip_write(c, r, 1), 1);
        EXPECT_EQ(chip_read(c, &v, 1), 1);
        return v;
    }
};

TEST_P(DaemonSequence, PressPullsIntLowPortReadReleasesIt) {
    const DaemonCase &k = GetParam();
    const bool x17chip = k.type == ChipType::mcp23017;
    // One key per port: pin 0 or pin 7 on the MCP23017, pin 4 on the MCP23008.
    const uint8_t masks[2] = {uint8_t(x17chip ? 0x01 : 0x10), 0x80};
    const uint8_t start = uint8_t(0x10 * k.port);
    // GPIO is index 9 in a block, so port A is read at 0x09 and port B at 0x19.
    const uint8_t port_reg = uint8_t(start + 0x09);
    const uint8_t mask = masks[k.port];

    chip_reset(c, k.type, 0x20);
    std::vector<uint8_t> dumps[2];
    // On the second pass the chip is already in BANK 1, so the first write of the set-up takes its
    // other meaning. The dumps of the last pass are the ones kept.
    for (int pass = 0; pass < (k.restart ? 2 : 1); ++pass)
        for (int p = 0; p < chip_port_count(c); ++p) dumps[p] = set_up_port(uint8_t(0x10 * p), masks[p]);

    const std::vector<uint8_t> &d = dumps[k.port];
    // The MCP23008 has no BANK bit, so of 0x84 just 0x04 is read back.
    const uint8_t iocon = x17chip ? 0x84 : 0x04;
    // INTF shows the mask after a first set-up, because the pull-ups lifted the key's pin from 0
    // to 1. On a restart they were on already, nothing changes and INTF is 0, while INTCAP still
    // holds the 0xFF captured before.
    EXPECT_EQ(d, (std::vector<uint8_t>{0xFF, 0x00, mask, 0x00, 0x00, iocon, 0xFF, uint8_t(k.restart ? 0x00 : mask),
                                       0xFF, 0xFF, 0x00}));
    EXPECT_EQ(chip_reg_addr(c, k.port, reg_gpio), port_reg);
    // Whatever 0x0A meant at the first write, port A's latch must end up empty.
    EXPECT_EQ(int(c.reg[0][reg_olat]), 0);
    EXPECT_EQ(int(c.bank_rewrites), 0);
    EXPECT_TRUE(chip_int_open_drain(c));
    for (int p = 0; p < 2; ++p) EXPECT_TRUE(chip_int_high(c, p)) << "INT " << p << " after set-up";

    // The mask has a single bit and is never zero, which __builtin_ctz requires: 0x10 gives pin 4.
    const int key_pin = __builtin_ctz(mask);
    const int other_pin = key_pin == 0 ? 1 : 0;
    const uint8_t key_bit = uint8_t(1u << key_pin);

    chip_set_pin(c, k.port, other_pin, false);  // no key there: no interrupt
    EXPECT_TRUE(chip_int_high(c, k.port));
    // Back to the released level, so that the key is the one bit missing from the port read below.
    chip_set_pin(c, k.port, other_pin, true);

    chip_set_pin(c, k.port, key_pin, false);
    EXPECT_FALSE(chip_int_high(c, k.port));
    EXPECT_TRUE(chip_int_high(c, 1 - k.port)) << "the other INT output stays released";
    // For pin 4 this expects 0xFF & ~0x10 = 0xEF.
    EXPECT_EQ(int(read_port(port_reg)), 0xFF & ~key_bit);
    // The line is released although the key is still down: INTCON is 0, so a pin is compared with
    // its previous level and not with a fixed one.
    EXPECT_TRUE(chip_int_high(c, k.port));

    // Letting go is a change too and must raise a second interrupt, or a release would go
    // unnoticed.
    chip_set_pin(c, k.port, key_pin, true);
    EXPECT_FALSE(chip_int_high(c, k.port));
    EXPECT_EQ(int(read_port(port_reg)), 0xFF);
    EXPECT_TRUE(chip_int_high(c, k.port));
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonSequence,
                         testing::Values(DaemonCase{"mcp23008", x08, 0, false},
                                         DaemonCase{"mcp23017_port_a", x17, 0, false},
                                         DaemonCase{"mcp23017_port_b", x17, 1, false},
                                         DaemonCase{"mcp23017_port_a_restart", x17, 0, true},
                                         DaemonCase{"mcp23017_port_b_restart", x17, 1, true}),
                         [](const testing::TestParamInfo<DaemonCase> &i) { return std::string(i.param.name); });

}  // namespace
