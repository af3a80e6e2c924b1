// SPDX-License-Identifier: MIT
// Set-up on the Pis as their kernels present them: the controller found by
// its label, the pins exported under the kernel's numbers, the level source
// chosen (/dev/mem, the GPIO character device, /dev/gpiomem; the pins
// exported only for a register block, once it is mapped), and the messages
// of each outcome.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "padscan.h"
#include "rig.h"

using rig::Board;
using Lines = std::vector<std::string>;

namespace {

Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reading one sysfs chip's label, and its base where the label is a known controller's.
Lines chip_lines(unsigned base, bool known) {
    const std::string dir = "/sys/class/gpio/gpiochip" + std::to_string(base);
    Lines l = {"open " + dir + "/label O_RDONLY", "close " + dir + "/label"};
    if (known) l = l + Lines{"open " + dir + "/base O_RDONLY", "close " + dir + "/base"};
    return l;
}

Lines exports(std::initializer_list<unsigned> numbers) {
    Lines l;
    for (unsigned n : numbers) l = l + rig::export_lines(n);
    return l;
}

const Lines listing = {"opendir /sys/class/gpio"};
const Lines compatible_absent = {"open /proc/device-tree/soc/gpio@7e200000/compatible O_RDONLY"};
const Lines ranges = {"open /proc/device-tree/soc/ranges O_RDONLY", "close /proc/device-tree/soc/ranges"};

// Closed once mapped, and before the next source when the mapping fails.
Lines memory(const char *offset) {
    return {"open /dev/mem O_RDWR|O_SYNC", std::string("mmap /dev/mem 4096 RW SHARED ") + offset, "close /dev/mem"};
}

const Lines gpiomem_maps = {"open /dev/gpiomem O_RDWR|O_SYNC", "mmap /dev/gpiomem 4096 RW SHARED 0x0",
                            "close /dev/gpiomem"};
const Lines gpiomem_absent = {"open /dev/gpiomem O_RDWR|O_SYNC"};

// Opening /dev/gpiochip<n> and asking its chip info; `keep` when it is the one taken.
Lines chip_device(int n, bool keep) {
    const std::string path = "/dev/gpiochip" + std::to_string(n);
    Lines l = {"open " + path + " O_RDWR|O_CLOEXEC", "ioctl " + path + " chipinfo"};
    return keep ? l : l + Lines{"close " + path};
}

// The request with both edge flags, refused by a chip without interrupts, then the plain one;
// refused as busy, the line info of each of `asked`.
Lines request(int n, const std::string &lines, std::initializer_list<unsigned> asked = {}) {
    const std::string path = "/dev/gpiochip" + std::to_string(n);
    const std::string ask = "ioctl " + path + " request " + lines;
    Lines l = {ask + " flags 0x34 attrs 0 consumer morvex", ask + " flags 0x4 attrs 0 consumer morvex"};
    for (unsigned a : asked) l.push_back("ioctl " + path + " lineinfo " + std::to_string(a));
    return l + Lines{"close " + path};
}

template <typename F>
Board with(Board s, F change) {
    change(s);
    return s;
}

// Set-up, then two calls of padscan_exit, each marked in the log.
void init_and_exit_twice() {
    rig::init();
    padscan_exit();
    rig::note("exit");
    padscan_exit();
    rig::note("exit");
}

const Lines ok = {"init 0", "exit", "exit"};
// Set up, but without edges from `source`: the daemon says it polls.
Lines ok_polling(const std::string &source) {
    return Lines{"0 L 4 GPIO edges are not available through " + source + ": polling every 4 ms."} + ok;
}
const Lines ok_sysfs = ok_polling("/sys/class/gpio");
const Lines failed = {"init -1", "exit", "exit"};

using BoardCase = rig::SetupCase;

const BoardCase board_cases[] = {
    {"PiZeroThroughMemory", rig::pi_zero({17}),
     listing + chip_lines(458, true) + ranges + memory("0x20200000") + exports({475}) + ok_sysfs, "Joystick init OK.\n",
     ""},
    // Numbered from 0: the same files and messages as on a board whose controller is unknown.
    {"PiZeroNumberedFromZero", rig::pi_zero({4, 17}, 0),
     listing + chip_lines(0, true) + ranges + memory("0x20200000") + exports({4, 17}) + ok_sysfs, "Joystick init OK.\n",
     ""},
    // A kernel without the character device: /dev/gpiomem, the pins exported once it is mapped.
    {"Pi3MemoryRefusedGpiomemMaps",
     with(rig::pi3({17}), [](Board &s) { s.mmap_errno = EPERM, s.gpiomem_errno = 0, s.chipdev_errno = ENOENT; }),
     listing + chip_lines(450, false) + chip_lines(458, true) + ranges + memory("0x3f200000") +
         Lines{"open /dev/gpiochip0 O_RDWR|O_CLOEXEC"} + gpiomem_maps + exports({475}) + ok_sysfs,
     "Reading GPIO levels through /dev/gpiomem.\nJoystick init OK.\n", ""},
    {"Pi4IomemRelaxed", rig::pi4({17}),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + exports({529}) +
         ok_sysfs,
     "Joystick init OK.\n", ""},
    // The character device before /dev/gpiomem: nothing exported, so nothing to give back.
    {"Pi4MemoryRefusedCharacterDevice", with(rig::pi4({17, 22}), [](Board &s) { s.mmap_errno = EPERM; }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + chip_device(0, true) +
         request(0, "17,22") + ok_polling("/dev/gpiochip0"),
     "Reading GPIO levels through /dev/gpiochip0.\nJoystick init OK.\n", ""},
    // The RP1 has another register layout: only the character device, nothing exported.
    {"Pi5CharacterDeviceOnly", rig::pi5({4, 17}),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + chip_device(2, true) + request(2, "4,17") + ok_polling("/dev/gpiochip2"),
     "Reading GPIO levels through /dev/gpiochip2.\nJoystick init OK.\n", ""},
    {"Pi5NoPinsRequestsNothing", rig::pi5({}),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + chip_device(2, false) + ok,
     "Reading GPIO levels through /dev/gpiochip2.\nJoystick init OK.\n", ""},
    // Pulls on a line request: one flags attribute per pull, over request positions.
    {"Pi5PullsAsBiasAttributes",
     with(rig::pi5({4, 17, 22}),
          [](Board &s) {
              s.pulls = {{4, 2}, {17, 1}, {22, 1}};
          }),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + chip_device(2, true) +
         Lines{"ioctl /dev/gpiochip2 request 4,17,22 flags 0x34 attrs 2 [1 0x134 0x6] [1 0x234 0x1] consumer morvex",
               "ioctl /dev/gpiochip2 request 4,17,22 flags 0x4 attrs 2 [1 0x104 0x6] [1 0x204 0x1] consumer morvex",
               "close /dev/gpiochip2"} +
         ok_polling("/dev/gpiochip2"),
     "Reading GPIO levels through /dev/gpiochip2.\nJoystick init OK.\n", ""},
    // A bias the kernel refuses: asked again without, and each pin that wanted one is named.
    {"Pi5BiasRefusedPullsReported",
     with(rig::pi5({4, 17}),
          [](Board &s) {
              s.pulls = {{17, 3}};
              s.bias_errno = EOPNOTSUPP;
          }),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + chip_device(2, true) +
         Lines{"ioctl /dev/gpiochip2 request 4,17 flags 0x34 attrs 1 [1 0x434 0x2] consumer morvex",
               "ioctl /dev/gpiochip2 request 4,17 flags 0x4 attrs 1 [1 0x404 0x2] consumer morvex",
               "ioctl /dev/gpiochip2 request 4,17 flags 0x34 attrs 0 consumer morvex",
               "ioctl /dev/gpiochip2 request 4,17 flags 0x4 attrs 0 consumer morvex", "close /dev/gpiochip2"} +
         ok_polling("/dev/gpiochip2"),
     "Reading GPIO levels through /dev/gpiochip2.\nJoystick init OK.\n",
     "GPIO 17: pull none not set: Operation not supported\n"},
    // No known controller, and no GPIO node in the device tree: the block's layout is not known,
    // nothing is written.
    {"UnknownControllerPullsReported",
     with(rig::pi_zero({4, 17}, 0),
          [](Board &s) {
              s.chips.clear();
              s.compatible.clear();
              s.pulls = {{4, 1}, {17, 1}};
          }),
     listing + exports({4, 17}) + ranges + memory("0x20200000") + compatible_absent + ok_sysfs, "Joystick init OK.\n",
     "GPIO 4: pull up not set: the pin controller is not known\nGPIO 17: pull up not set: the pin controller is not "
     "known\n"},
    // A register source: the pin controller driver sets the pulls through one input request with
    // a bias attribute per pull, released before the pins are exported; nothing reads the tree.
    {"Pi4PullsSetByTheKernelBeforeTheExport",
     with(rig::pi4({4, 17, 22}),
          [](Board &s) {
              s.pulls = {{17, 1}, {22, 3}};
          }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + chip_device(0, true) +
         Lines{"ioctl /dev/gpiochip0 lineinfo 17", "ioctl /dev/gpiochip0 lineinfo 22",
               "ioctl /dev/gpiochip0 request 17,22 flags 0x4 attrs 2 [1 0x104 0x1] [1 0x404 0x2] consumer morvex",
               "close /dev/gpiochip0", "close request"} +
         exports({516, 529, 534}) + ok_sysfs,
     "Joystick init OK.\n", ""},
    // A line sysfs holds already (an earlier run's input): read, but its pull is not this run's.
    {"Pi4PinExportedBeforeKeepsItsPull",
     with(rig::pi4({17}),
          [](Board &s) {
              s.pulls = {{17, 1}};
              s.lines_in_use = rig::bit(17);
              s.export_write_errno = EBUSY;
          }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + chip_device(0, true) +
         Lines{"ioctl /dev/gpiochip0 lineinfo 17", "close /dev/gpiochip0", "open /sys/class/gpio/export O_WRONLY",
               "write /sys/class/gpio/export \"529\"", "close /sys/class/gpio/export",
               "open /sys/class/gpio/gpio529/direction O_RDONLY", "close /sys/class/gpio/gpio529/direction"} +
         ok_sysfs,
     "Joystick init OK.\n", "GPIO 17: pull up not set: exported before morvex started\n"},
    // A kernel without the sysfs interface: the controller is found on its character device.
    {"NoSysfsCharacterDevice",
     with(rig::pi4({17}),
          [](Board &s) {
              s.sysfs_dir = false;
              for (rig::Chip &c : s.chips) c.in_sysfs = false;
          }),
     listing + chip_device(0, false) + chip_device(0, true) + request(0, "17") + ok_polling("/dev/gpiochip0"),
     "Reading GPIO levels through /dev/gpiochip0.\nJoystick init OK.\n", ""},
    // Chips listed without the export file (a kernel without the legacy numbering): nothing to export with.
    {"SysfsWithoutExportCharacterDevice", with(rig::pi4({17}), [](Board &s) { s.sysfs_export = false; }),
     listing + chip_lines(512, true) + chip_lines(570, false) + chip_device(0, true) + request(0, "17") +
         ok_polling("/dev/gpiochip0"),
     "Reading GPIO levels through /dev/gpiochip0.\nJoystick init OK.\n", ""},
    {"NoSysfsNoKnownChipFailsAsBefore",
     with(rig::pi4({17}),
          [](Board &s) {
              s.sysfs_dir = false;
              s.chips = {{"gpio-mockup-A", 0, 32, false, true}};
          }),
     listing + chip_device(0, false) +
         Lines{"open /dev/gpiochip1 O_RDWR|O_CLOEXEC", "open /sys/class/gpio/export O_WRONLY"} + failed,
     "", "/sys/class/gpio/export: No such file or directory\n"},
    // Refused as busy with no line in use (the line info says so): reported as the request's failure.
    {"Pi4NothingWorks", with(rig::pi4({17}), [](Board &s) { s.mmap_errno = EPERM, s.request_errno = EBUSY; }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + chip_device(0, true) +
         request(0, "17", {17}) + gpiomem_absent + failed,
     "Failed to map memory\n",
     "mmap: Operation not permitted\n/dev/gpiochip0: Device or resource busy\n"
     "/dev/gpiomem: No such file or directory\n"},
    // Another program holds GPIO 22: named instead of the request's failure, and no "Failed to map memory".
    {"Pi4LineInUseByAnotherProgram",
     with(rig::pi4({17, 22}),
          [](Board &s) { s.mmap_errno = EPERM, s.request_errno = EBUSY, s.lines_in_use = rig::bit(22); }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges + memory("0xfe200000") + chip_device(0, true) +
         request(0, "17,22", {17, 22}) + gpiomem_absent + failed,
     "",
     "mmap: Operation not permitted\nGPIO 22 is in use by another program.\n/dev/gpiomem: No such file or directory\n"},
    {"Pi4NotRootNothingWorks",
     with(rig::pi4({17}),
          [](Board &s) {
              s.mem_errno = EACCES, s.gpiomem_errno = 0, s.gpiomem_mmap_errno = EINVAL, s.chipdev_errno = EACCES;
          }),
     listing + chip_lines(512, true) + chip_lines(570, false) + ranges +
         Lines{"open /dev/mem O_RDWR|O_SYNC", "open /dev/gpiochip0 O_RDWR|O_CLOEXEC",
               "open /dev/gpiochip1 O_RDWR|O_CLOEXEC", "open /dev/gpiochip2 O_RDWR|O_CLOEXEC",
               "open /dev/gpiomem O_RDWR|O_SYNC", "mmap /dev/gpiomem 4096 RW SHARED 0x0", "close /dev/gpiomem"} +
         failed,
     "Failed to map memory\n",
     "/dev/mem: Permission denied\n/dev/gpiochip0: Permission denied\nmmap /dev/gpiomem: Invalid argument\n"},
    {"Pi5ControllerWithoutDevice", with(rig::pi5({17}), [](Board &s) { s.chips[2].device = false; }),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + Lines{"open /dev/gpiochip2 O_RDWR|O_CLOEXEC"} + failed,
     "Failed to map memory\n", "/dev/gpiochip*: No such device\n"},
    {"Pi5FirstReadFails", with(rig::pi5({17}), [](Board &s) { s.values_errno = EIO; }),
     listing + chip_lines(512, false) + chip_lines(544, false) + chip_lines(571, true) + chip_device(0, false) +
         chip_device(1, false) + chip_device(2, true) + request(2, "17") + Lines{"close request"} + failed,
     "Failed to map memory\n", "/dev/gpiochip2: Input/output error\n"},
    // A line beyond the chip's count is refused by the request as a whole.
    {"Pi3LineBeyondTheChip",
     with(rig::pi3({17}),
          [](Board &s) {
              s.mmap_errno = EPERM;
              s.chips[1].lines = 16;
          }),
     listing + chip_lines(450, false) + chip_lines(458, true) + ranges + memory("0x3f200000") + chip_device(0, false) +
         chip_device(1, true) + request(1, "17") + gpiomem_absent + failed,
     "Failed to map memory\n",
     "mmap: Operation not permitted\n/dev/gpiochip1: Invalid argument\n/dev/gpiomem: No such file or directory\n"},
};

class Boards : public testing::TestWithParam<BoardCase> {};

TEST_P(Boards, CallsMessagesAndExit) {
    const BoardCase &c = GetParam();
    rig::expect_setup(c, init_and_exit_twice);
}

INSTANTIATE_TEST_SUITE_P(Padscan, Boards, testing::ValuesIn(board_cases),
                         [](const testing::TestParamInfo<BoardCase> &i) { return std::string(i.param.name); });

// Through a line request each poll is one read of the values and nothing else;
// a mapped block is read without any call.
TEST(BoardsPoll, OneValuesReadPerPollThroughTheCharacterDevice) {
    const struct {
        const char *name;
        Board setup;
        long reads;
    } cases[] = {
        {"line request", rig::pi5({17}), 1 + 50},
        {"mapped block", rig::pi4({17}), 0},
    };
    for (const auto &c : cases) {
        const rig::Outcome o = rig::run(c.setup, [] {
            rig::init();
            rig::note("polls");
            rig::polls(50, rig::all_high);
        });
        ASSERT_EQ(o.status, 0) << c.name;
        EXPECT_EQ(o.log.back(), "polls") << c.name;
        EXPECT_EQ(o.value_reads, c.reads) << c.name;
    }
}

// A read that fails holds the last levels: a press seen before it stays pressed, nothing is typed.
TEST(BoardsPoll, FailedReadHoldsTheLastLevels) {
    Board s = rig::pi5({17, 22});
    s.values_errno = EIO;
    s.values_fail_after = 1 + 20;  // set-up's read, then 20 polls
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        rig::polls(10, rig::all_high);
        rig::polls(10, rig::low(rig::all_high, {17}));
        rig::polls(20, rig::low(rig::all_high, {22}));  // not seen: every read fails
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.only("G"), Lines{"12 G 17 1"});
}

// Register pulls, where the character device takes no v2 request (a kernel
// before it): the layout the device tree's GPIO node names, whatever the
// controller's label. The BCM2711's fields of the pins asked for and no
// other; the BCM2835's control and clock written back to 0 once the pulls
// are latched. Where the kernel sets the pulls, nothing is written.
TEST(BoardsPulls, RegisterBlocksGetThePullsOfTheirLayout) {
    const auto pi4_pulls = [](Board &s) {
        s.pulls = {{17, 1}, {22, 3}};
        s.words = {{57, 0xAAA95555u}, {58, 0xA0AAAAAAu}, {37, 0x11111111u}};
    };
    const auto before_v2 = [](Board &s) { s.lineinfo_errno = EINVAL; };
    const struct {
        const char *name;
        Board setup;
        Lines words;  // the pull words after set-up
        const char *err;
    } cases[] = {
        {"BCM2711",
         with(with(rig::pi4({4, 17, 22}), pi4_pulls), before_v2),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aa8aa6"},
         ""},
        // Kernels before the BCM2711's own GPIO chip label it like a BCM2835's.
        {"BCM2711 labelled pinctrl-bcm2835",
         with(with(with(rig::pi4({4, 17, 22}), pi4_pulls), before_v2),
              [](Board &s) {
                  s.chips[0] = {"pinctrl-bcm2835", 0, 54};
              }),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aa8aa6"},
         ""},
        {"BCM2711 without a character device",
         with(with(rig::pi4({4, 17, 22}), pi4_pulls), [](Board &s) { s.chipdev_errno = ENOENT; }),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aa8aa6"},
         ""},
        {"BCM2711 whose kernel sets the pulls",
         with(rig::pi4({4, 17, 22}), pi4_pulls),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aaaaaa"},
         ""},
        {"BCM2835",
         with(with(rig::pi_zero({4, 17}),
                   [](Board &s) {
                       s.pulls = {{4, 2}, {17, 1}};
                   }),
              before_v2),
         {"37 W 0x00000000", "38 W 0x00000000", "57 W 0x00000000", "58 W 0x00000000"},
         ""},
        {"another node",
         with(with(with(rig::pi4({4, 17, 22}), pi4_pulls), before_v2),
              [](Board &s) { s.compatible = std::string("brcm,bcm2712-gpio") + '\0'; }),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aaaaaa"},
         "GPIO 17: pull up not set: the pin controller is not known\n"
         "GPIO 22: pull none not set: the pin controller is not known\n"},
        // The list's first known string decides; unknown ones before it are passed over.
        {"BCM2711 after a string not known",
         with(with(with(rig::pi4({4, 17, 22}), pi4_pulls), before_v2),
              [](Board &s) { s.compatible = std::string("raspberrypi,cm4-gpio") + '\0' + "brcm,bcm7211-gpio" + '\0'; }),
         {"37 W 0x11111111", "38 W 0x00000000", "57 W 0xaaa95555", "58 W 0xa0aa8aa6"},
         ""},
        {"no pulls asked",
         with(rig::pi4({17}),
              [](Board &s) {
                  s.words = {{58, 0xA0AAAAAAu}};
              }),
         {"37 W 0x00000000", "38 W 0x00000000", "57 W 0x00000000", "58 W 0xa0aaaaaa"},
         ""},
    };
    for (const auto &c : cases) {
        const rig::Outcome o = rig::run(c.setup, [] {
            rig::init();
            for (size_t w : {37, 38, 57, 58}) rig::note("%zu W 0x%08x", w, GPIO[w]);
        });
        ASSERT_EQ(o.status, 0) << c.name;
        EXPECT_EQ(o.only("W"), c.words) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
    }
}

// Normally-closed buttons read low at rest: turned over, a press is the high level.
TEST(BoardsPulls, InvertedPinsArePressedWhileHigh) {
    Board s = rig::pi4({17, 22});
    s.inverted = rig::bit(17);
    s.level = rig::low(rig::all_high, {17});  // at rest: the contact holds it low
    const rig::Outcome o = rig::run(s, [] {
        rig::init();
        rig::polls(10, rig::low(rig::all_high, {17}));
        rig::polls(10, rig::all_high);
        rig::polls(10, rig::low(rig::all_high, {17, 22}));
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.only("G"), (Lines{"12 G 17 1", "22 G 17 0", "22 G 22 1"}));
}

// A pin pressed on every poll from set-up for 5 s (1250 polls, slept steps
// counted) is named once, in the log and on standard error; one released
// in that time is not.
TEST(BoardsPulls, PinStuckPressedSinceSetUpIsNamedOnce) {
    const struct {
        const char *name;
        std::function<void()> body;
        Lines log;
    } cases[] = {
        {"after 1250 polls",
         [] { rig::polls(1300, rig::low(rig::all_high, {17})); },
         {"1249 L 4 GPIO 17 has read pressed since start-up: no pull-up on it, or a normally-closed button?"}},
        {"slept steps count",
         [] {
             rig::polls(10, rig::low(rig::all_high, {17}));
             padscan_slept(1200);
             rig::polls(100, rig::low(rig::all_high, {17}));
         },
         {"49 L 4 GPIO 17 has read pressed since start-up: no pull-up on it, or a normally-closed button?"}},
        {"released once",
         [] {
             rig::polls(1000, rig::low(rig::all_high, {17}));
             rig::polls(1, rig::all_high);
             rig::polls(1000, rig::low(rig::all_high, {17}));
         },
         {}},
    };
    for (const auto &c : cases) {
        Board s = rig::pi4({17, 22});
        s.level = rig::low(rig::all_high, {17});
        const rig::Outcome o = rig::run(s, [&] {
            rig::init();
            c.body();
        });
        ASSERT_EQ(o.status, 0) << c.name;
        EXPECT_EQ(o.only("L"), Lines{ok_sysfs[0]} + c.log) << c.name;
        EXPECT_EQ(o.err, c.log.empty() ? "" : std::string(c.log[0].substr(c.log[0].find("GPIO"))) + "\n") << c.name;
    }
}

}  // namespace
