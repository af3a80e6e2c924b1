// SPDX-License-Identifier: MIT
// Set-up of the scanner: sysfs export and direction, the /dev/mem mapping,
// the failure messages and what padscan_exit closes afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "padscan.h"
#include "rig.h"

using rig::Board;
using Lines = std::vector<std::string>;

namespace {

Lines export_lines(int pin) {
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin) + "/direction";
    return {"open /sys/class/gpio/export O_WRONLY", "write /sys/class/gpio/export \"" + std::to_string(pin) + "\"",
            "close /sys/class/gpio/export", "open " + dir + " O_WRONLY", "write " + dir + " \"in\"",
            "close " + dir};
}

Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Lines mem_ok = {"open /dev/mem O_RDWR|O_SYNC", "malloc 8191",
                      "mmap 4096 RW SHARED|FIXED 0x20200000 at block+0", "close /dev/mem"};

// Set-up, then two calls of padscan_exit, each marked in the log.
void init_and_exit_twice() {
    rig::init();
    rig::note("joy %d %d %d %x %x", joy_data.enabled, joy_data.reserved, joy_data.pinCount, joy_data.state,
              joy_data.xioMask);
    padscan_exit();
    rig::note("exit");
    padscan_exit();
    rig::note("exit");
}

struct InitCase {
    const char *name;
    Board setup;
    Lines log;
    const char *out;
    const char *err;
};

Board pins(std::vector<int> p, uint32_t xio = 0) {
    Board s;
    s.pins = std::move(p);
    s.xio_lines = xio;
    return s;
}

template <typename F>
Board with(Board s, F change) {
    change(s);
    return s;
}

const InitCase init_cases[] = {
    {"ThreePinsOneExpanderLine", pins({4, 17, 22}, rig::bit(17)),
     export_lines(4) + export_lines(17) + export_lines(22) + mem_ok +
         Lines{"init 0", "joy 1 0 3 0 20000", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"NoPinsTouchesNoSysfsFile", pins({}), mem_ok + Lines{"init 0", "joy 1 0 0 0 0", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"PinsZeroAndThirtyOne", pins({0, 31}, rig::bit(0) | rig::bit(31)),
     export_lines(0) + export_lines(31) + mem_ok + Lines{"init 0", "joy 1 0 2 0 80000001", "exit", "exit"},
     "Joystick init OK.\n", ""},
    {"AlreadyExportedPassesSilently", with(pins({5}), [](Board &s) { s.export_write_errno = EBUSY; }),
     export_lines(5) + mem_ok + Lines{"init 0", "joy 1 0 1 0 0", "exit", "exit"}, "Joystick init OK.\n", ""},
    {"DirectionFileMissingGoesOn", with(pins({4, 17}), [](Board &s) { s.direction_fail = rig::bit(4); }),
     Lines{"open /sys/class/gpio/export O_WRONLY", "write /sys/class/gpio/export \"4\"", "close /sys/class/gpio/export",
           "open /sys/class/gpio/gpio4/direction O_WRONLY"} +
         export_lines(17) + mem_ok + Lines{"init 0", "joy 1 0 2 0 0", "exit", "exit"},
     "Joystick init OK.\n", "/sys/class/gpio/gpio4/direction: No such file or directory\n"},
    {"ExportUnopenableAtOnce", with(pins({4, 17}), [](Board &s) { s.export_fail_at = 0; }),
     Lines{"open /sys/class/gpio/export O_WRONLY", "init -1", "joy 0 0 0 0 0", "exit", "exit"}, "",
     "/sys/class/gpio/export: Permission denied\n"},
    {"ExportUnopenableForSecondPin", with(pins({4, 17}), [](Board &s) { s.export_fail_at = 1; }),
     export_lines(4) + Lines{"open /sys/class/gpio/export O_WRONLY", "init -1", "joy 0 0 0 0 0", "exit", "exit"}, "",
     "/sys/class/gpio/export: Permission denied\n"},
    {"MemoryUnopenable", with(pins({4}), [](Board &s) { s.mem_errno = ENOENT; }),
     export_lines(4) + Lines{"open /dev/mem O_RDWR|O_SYNC", "init -1", "joy 0 0 0 0 0", "exit", "exit"},
     "Failed to open memory\n", "/dev/mem: No such file or directory\n"},
    {"AllocationFailsLeavesMemoryOpenForExit", with(pins({4}), [](Board &s) { s.malloc_errno = ENOMEM; }),
     export_lines(4) + Lines{"open /dev/mem O_RDWR|O_SYNC", "malloc 8191", "init -1", "joy 0 0 0 0 0",
                             "close /dev/mem", "exit", "exit"},
     "Failed to allocate memory map\n", "malloc: Cannot allocate memory\n"},
    {"MappingFailsLeavesMemoryOpenForExit", with(pins({4}), [](Board &s) { s.mmap_errno = EPERM; }),
     export_lines(4) + Lines{"open /dev/mem O_RDWR|O_SYNC", "malloc 8191",
                             "mmap 4096 RW SHARED|FIXED 0x20200000 at block+0", "init -1", "joy 0 0 0 0 0",
                             "close /dev/mem", "exit", "exit"},
     "Failed to map memory\n", "mmap: Operation not permitted\n"},
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, CallsMessagesAndExit) {
    const InitCase &c = GetParam();
    const rig::Outcome o = rig::run(c.setup, init_and_exit_twice);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.log, c.log);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Padscan, Init, testing::ValuesIn(init_cases),
                         [](const testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

// The page mapped is the first page boundary inside the 8191-byte block.
TEST(InitAlignment, MapsTheFirstWholePageOfTheBlock) {
    const struct {
        size_t offset;
        long at;
    } cases[] = {{0, 0}, {1, 4095}, {8, 4088}, {4095, 1}};
    for (const auto &c : cases) {
        Board s = pins({4});
        s.block_offset = c.offset;
        const rig::Outcome o = rig::run(s, [] { rig::init(); });
        ASSERT_EQ(o.status, 0);
        const std::string map = "mmap 4096 RW SHARED|FIXED 0x20200000 at block+" + std::to_string(c.at);
        EXPECT_NE(std::find(o.log.begin(), o.log.end(), map), o.log.end()) << "offset " << c.offset;
        EXPECT_EQ(o.log.back(), "init 0") << "offset " << c.offset;
    }
}

// A failed set-up leaves the scanner disabled: polls read nothing and run no step.
TEST(InitFailure, PollsDoNothingAfterwards) {
    Board s = pins({4});
    s.mem_errno = EACCES;
    const rig::Outcome o = rig::run(s, [] {
        joy_enable_repeat();
        rig::init();
        for (int i = 0; i < 50; ++i) padscan_poll();  // GPIO is null: a read would crash
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.only("GK"), Lines{});
    EXPECT_EQ(o.last_key_reads, 0);
}

// A direction file that cannot be opened does not keep the pin from being sampled.
TEST(InitFailure, PinWithoutDirectionFileIsStillSampled) {
    Board s = pins({4, 17});
    s.direction_fail = rig::bit(17);
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        rig::polls(5, rig::all_high);
        rig::polls(5, rig::low(rig::all_high, {17}));
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.only("G"), Lines{"7 G 17 1"});
}

}  // namespace
