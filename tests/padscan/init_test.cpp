// SPDX-License-Identifier: MIT
// Set-up of the scanner on a board without a known pin controller: sysfs
// export and direction, the /dev/mem mapping, the failure messages and what
// padscan_exit closes afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "padscan.h"
#include "rig.h"

using rig::Board;
using Lines = std::vector<std::string>;

namespace {

Lines export_lines(int pin) { return rig::export_lines(static_cast<unsigned>(pin)); }

// The left operand is taken by value, so chains that start from listing or mem_ok extend a copy
// and leave the shared constants as they are. Order matters: a sum reads as the sequence of calls
// the log must show.
Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Exported pins without edge files: the daemon says it polls.
const char polling_sysfs[] = "0 L 4 GPIO edges are not available through /sys/class/gpio: polling every 4 ms.";
// The descriptor is closed as soon as the mapping exists, because a mapping outlives the
// descriptor it was made from. After a successful set-up padscan_exit therefore has no /dev/mem
// descriptor left to close.
const Lines mem_ok = {"open /proc/device-tree/soc/ranges O_RDONLY", "open /dev/mem O_RDWR|O_SYNC",
                      "mmap /dev/mem 4096 RW SHARED 0x20200000", "close /dev/mem"};
// Every row of the table starts with this line, including the one without pins and those whose
// set-up fails.
const Lines listing = {"opendir /sys/class/gpio"};

// Set-up, then two calls of padscan_exit, each marked in the log.
void init_and_exit_twice() {
    rig::init();
    rig::note("joy %d %d %d %x %x", joy_data.enabled, joy_data.reserved, joy_data.pinCount, joy_data.state,
              joy_data.xioMask);
    padscan_exit();
    rig::note("exit");
    // The second call must add nothing between the two "exit" marks. In the row where the mapping
    // fails, "close /dev/mem" comes before the first mark only, so the descriptor is not closed
    // twice.
    padscan_exit();
    rig::note("exit");
}

using InitCase = rig::SetupCase;

// The expander lines are a mask indexed by GPIO number, not by position in the list of pins.
Board pins(std::vector<int> p, uint32_t xio = 0) {
    Board s;
    s.pins = std::move(p);
    s.xio_lines = xio;
    return s;
}

// Changes its own copy of the board and returns it, so a table row can describe a faulty board in
// a single expression.
template <typename F>
Board with(Board s, F change) {
    change(s);
    return s;
}

// Each row holds the board, the whole expected log and two message texts. The polling notice
// stands between the mapping and "init 0". It is absent without pins, and also when set-up fails,
// since those runs end before reaching it.
const InitCase init_cases[] = {
    {"ThreePinsOneExpanderLine", pins({4, 17, 22}, rig::bit(17)),
     listing + export_lines(4) + export_lines(17) + export_lines(22) + mem_ok +
         Lines{polling_sysfs, "init 0", "joy 1 0 3 0 20000", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"NoPinsTouchesNoSysfsFile", pins({}), listing + mem_ok + Lines{"init 0", "joy 1 0 0 0 0", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"PinsZeroAndThirtyOne", pins({0, 31}, rig::bit(0) | rig::bit(31)),
     listing + export_lines(0) + export_lines(31) + mem_ok +
         Lines{polling_sysfs, "init 0", "joy 1 0 2 0 80000001", "exit", "exit"},
     "Joystick init OK.\n", ""},
    // Busy: exported already. As an input (an earlier run's, the daemon's beside the check) it is
    // used as it stands, its direction not written again; as an output it is another program's,
    // named and left alone, and still sampled.
    {"AlreadyExportedPassesSilently", with(pins({5}), [](Board &s) { s.export_write_errno = EBUSY; }),
     listing +
         Lines{"open /sys/class/gpio/export O_WRONLY", "write /sys/class/gpio/export \"5\"",
               "close /sys/class/gpio/export", "open /sys/class/gpio/gpio5/direction O_RDONLY",
               "close /sys/class/gpio/gpio5/direction"} +
         mem_ok + Lines{polling_sysfs, "init 0", "joy 1 0 1 0 0", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"ExportedOutputIsAnotherProgramsLeftAlone",
     with(pins({5}),
          [](Board &s) {
              s.export_write_errno = EBUSY;
              // This is the only difference from the row above. The expected calls are identical,
              // down to the direction being opened read-only, and just the message tells the two
              // apart.
              s.outputs = rig::bit(5);
          }),
     listing +
         Lines{"open /sys/class/gpio/export O_WRONLY", "write /sys/class/gpio/export \"5\"",
               "close /sys/class/gpio/export", "open /sys/class/gpio/gpio5/direction O_RDONLY",
               "close /sys/class/gpio/gpio5/direction"} +
         mem_ok + Lines{polling_sysfs, "init 0", "joy 1 0 1 0 0", "exit", "exit"},
     "Joystick init OK.\n", "GPIO 5 is in use by another program.\n"},
    {"DirectionFileMissingGoesOn", with(pins({4, 17}), [](Board &s) { s.direction_fail = rig::bit(4); }),
     listing +
         Lines{"open /sys/class/gpio/export O_WRONLY", "write /sys/class/gpio/export \"4\"",
               "close /sys/class/gpio/export", "open /sys/class/gpio/gpio4/direction O_WRONLY"} +
         export_lines(17) + mem_ok + Lines{polling_sysfs, "init 0", "joy 1 0 2 0 0", "exit", "exit"},
     "Joystick init OK.\n", "/sys/class/gpio/gpio4/direction: No such file or directory\n"},
    {"ExportUnopenableAtOnce", with(pins({4, 17}), [](Board &s) { s.export_fail_at = 0; }),
     listing + Lines{"open /sys/class/gpio/export O_WRONLY", "init -1", "joy 0 0 0 0 0", "exit", "exit"}, "",
     "/sys/class/gpio/export: Permission denied\n"},
    {"ExportUnopenableForSecondPin", with(pins({4, 17}), [](Board &s) { s.export_fail_at = 1; }),
     listing + export_lines(4) +
         Lines{"open /sys/class/gpio/export O_WRONLY", "init -1", "joy 0 0 0 0 0", "exit", "exit"},
     "", "/sys/class/gpio/export: Permission denied\n"},
    {"MemoryUnopenable", with(pins({4}), [](Board &s) { s.mem_errno = ENOENT; }),
     listing + export_lines(4) +
         Lines{"open /proc/device-tree/soc/ranges O_RDONLY", "open /dev/mem O_RDWR|O_SYNC", "init -1", "joy 0 0 0 0 0",
               "exit", "exit"},
     "Failed to open memory\n", "/dev/mem: No such file or directory\n"},
    {"MappingFailsLeavesMemoryOpenForExit", with(pins({4}), [](Board &s) { s.mmap_errno = EPERM; }),
     listing + export_lines(4) +
         Lines{"open /proc/device-tree/soc/ranges O_RDONLY", "open /dev/mem O_RDWR|O_SYNC",
               "mmap /dev/mem 4096 RW SHARED 0x20200000", "init -1", "joy 0 0 0 0 0", "close /dev/mem", "exit", "exit"},
     "Failed to map memory\n", "mmap: Operation not permitted\n"},
};

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, CallsMessagesAndExit) {
    const InitCase &c = GetParam();
    rig::expect_setup(c, init_and_exit_twice);
}

// GoogleTest accepts only letters and digits in these names, so the rows are named in one word
// without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Padscan, Init, testing::ValuesIn(init_cases),
                         [](const testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

// The block's address: the device tree's peripheral base plus 0x200000, else the BCM2835's.
TEST(InitAddress, FromTheDeviceTreeRanges) {
    // The ranges are big-endian 32-bit words. The base is the word at byte 4, or the one at byte 8
    // when that is 0: 0x3f000000 at byte 4 gives 0x3f200000, while on the Pi 4 0xfe000000 at byte
    // 8 gives 0xfe200000.
    const struct {
        const char *name;
        bool present;
        // Holds raw bytes, zeros included. The truncated case passes its length of 6 explicitly,
        // because a plain literal would end at the first zero byte. Two bytes of the word at 4 are
        // present there, and they must not be used as a base.
        std::string ranges;
        const char *offset;
    } cases[] = {
        {"no file", false, "", "0x20200000"},
        {"Pi 1 and Zero", true, rig::be_words({0x7e000000, 0x20000000, 0x02000000}), "0x20200000"},
        {"Pi 2 and 3", true, rig::be_words({0x7e000000, 0x3f000000, 0x01000000}), "0x3f200000"},
        {"Pi 4, word at 4 is 0", true,
         rig::be_words({0x7e000000, 0, 0xfe000000, 0x01800000, 0x7c000000, 0, 0xfc000000, 0x02000000}), "0xfe200000"},
        {"too short for the word at 4", true, std::string("\x7e\0\0\0\x3f\0", 6), "0x20200000"},
        {"word at 4 is 0, nothing at 8", true, rig::be_words({0x7e000000, 0}), "0x20200000"},
        {"empty file", true, "", "0x20200000"},
    };
    for (const auto &c : cases) {
        Board s = pins({4});
        s.has_ranges = c.present;
        s.ranges = c.ranges;
        const rig::Outcome o = rig::run(s, [] { rig::init(); });
        ASSERT_EQ(o.status, 0);
        const std::string map = std::string("mmap /dev/mem 4096 RW SHARED ") + c.offset;
        // Compares whole lines, so the length, protection and sharing of the mapping are checked
        // along with the address.
        EXPECT_NE(std::find(o.log.begin(), o.log.end(), map), o.log.end()) << c.name;
        EXPECT_EQ(o.log.back(), "init 0") << c.name;
    }
}

// A failed set-up leaves the scanner disabled: polls read nothing and run no step.
TEST(InitFailure, PollsDoNothingAfterwards) {
    Board s = pins({4});
    // The memory is opened after the exports, so this failure comes late, with pin 4 already set
    // up.
    s.mem_errno = EACCES;
    const rig::Outcome o = rig::run(s, [] {
        // With repeat on, a repeat step that ran by mistake could also send key events, which the
        // check for K lines would catch.
        joy_enable_repeat();
        rig::init();
        for (int i = 0; i < 50; ++i) padscan_poll();  // GPIO is null: a read would crash
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.only("GK"), Lines{});
    // An enabled scanner reads the last key on every poll, even when it sends nothing. A count of
    // 0 thus shows that the repeat step never ran, which the empty log alone would not.
    EXPECT_EQ(o.last_key_reads, 0);
}

// A direction file that cannot be opened does not keep the pin from being sampled.
TEST(InitFailure, PinWithoutDirectionFileIsStillSampled) {
    Board s = pins({4, 17});
    s.direction_fail = rig::bit(17);
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        // The pin has to settle high first: a level already low at the first commit is taken as
        // the starting state and gives no press.
        rig::polls(5, rig::all_high);
        rig::polls(5, rig::low(rig::all_high, {17}));
    });
    ASSERT_EQ(o.status, 0);
    // Polls 0 to 4 are high and 5 to 9 low, so the third low poll, number 7, commits the press. A
    // low level is reported as value 1, and holding it for polls 8 and 9 adds no further call.
    EXPECT_EQ(o.only("G"), Lines{"7 G 17 1"});
}

}  // namespace
