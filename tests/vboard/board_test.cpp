// SPDX-License-Identifier: MIT
// The board's models on a board in plain memory: GPIO levels and the level
// page, the uinput and i2c-dev answers, sysfs, and the virtual clock with
// its timeline and baton.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <ftw.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "render.h"

using namespace vb;

namespace {

// Signals sent through fake_kill, as (pid, signal) pairs in the order they were sent. It stands
// outside the fixture because a plain function cannot reach fixture members, so SetUp() has to
// empty it or a test would see the signals of the one before.
std::vector<std::pair<int, int>> kills;
// Takes the place of the real kill, so that invented pids such as 100 or 200, which may belong to
// real processes of the host, get no signal. It returns 0, as a kill that succeeded does.
int fake_kill(pid_t pid, int sig) {
    kills.emplace_back(int(pid), sig);
    return 0;
}

// Callback for nftw(). remove() takes files and empty directories alike, and its non-zero result
// on failure stops the walk.
int rm_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// Gives each test a new board, a page of ordinary memory and a temporary directory holding the
// trace and a small sysfs tree. The models take their board, page and directory from the global
// ctx, so a test sets fields on the board, calls a model function, then checks the board, the page
// or the recorded trace lines.
class BoardTest : public ::testing::Test {
protected:
    std::unique_ptr<Board> board = std::make_unique<Board>();
    // Plays the part of the mapped GPIO block. ctx.page points here, so recompute_levels()
    // publishes the level word in it and check_page() finds what a test wrote into it.
    uint32_t page[page_words] = {};
    std::string dir;

    void SetUp() override {
        sys_default();
        // The fake goes in after sys_default(), so that it is the entry in force when the board
        // sends a signal.
        sys.kill = fake_kill;
        kills.clear();
        board_init(*board);
        // The page starts as a copy of the shadow that board_init() prepared. check_page()
        // therefore has nothing to report until a test changes a word.
        memcpy(page, board->shadow, sizeof page);
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/vboard-test-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // mkdir() makes one level at a time, so the parents come first. The export tests need the
        // last of them, as the gpioN directories appear below it.
        mkdir((dir + "/sys").c_str(), 0755);
        mkdir((dir + "/sys/class").c_str(), 0755);
        mkdir((dir + "/sys/class/gpio").c_str(), 0755);
        ctx = Ctx{};
        ctx.b = board.get();
        ctx.page = page;
        snprintf(ctx.dir, sizeof ctx.dir, "%s", dir.c_str());
        // One descriptor serves both the models' writes and the reads of lines(). With O_APPEND
        // each write goes to the end of the file, even after lines() has moved the offset back to
        // the start.
        ctx.tracefd = open((dir + "/trace").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(ctx.tracefd, 0);
    }
    // Clears the globals that outlive the fixture: ctx would otherwise keep pointers to a board
    // about to be freed, and spawn_hook a function set by one test only.
    void TearDown() override {
        close(ctx.tracefd);
        ctx = Ctx{};
        spawn_hook = nullptr;
        // FTW_DEPTH visits a directory after its contents, so it is empty when rm_entry() removes
        // it. FTW_PHYS keeps the walk from following symbolic links out of the tree. At most 8
        // directories are held open at once.
        nftw(dir.c_str(), rm_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
    // The text of each trace record of category `cat`, oldest first. It reads the file from its
    // start on each call, so a second call returns the earlier records again and not just the new
    // ones; tests use back() or fixed indexes for that reason.
    std::vector<std::string> lines(const std::string &cat) {
        std::string text;
        char buf[4096];
        ssize_t n;
        lseek(ctx.tracefd, 0, SEEK_SET);
        while ((n = read(ctx.tracefd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        std::vector<std::string> out;
        for (const auto &r : parse_trace(text))
            if (r.cat == cat) out.push_back(r.rest);
        return out;
    }
    // Puts a chip into the next slot, with its INTA and INTB outputs wired to the given GPIOs; -1
    // leaves an output unconnected. The count is raised without a check, so a test must not add
    // more chips than the array holds.
    ChipSlot &add_chip(ChipType t, int addr, int inta, int intb = -1) {
        ChipSlot &s = board->chips[board->nchips++];
        s.used = 1;
        chip_reset(s.chip, t, uint8_t(addr));
        s.int_pin[0] = int8_t(inta);
        s.int_pin[1] = int8_t(intb);
        return s;
    }
    // Port A pin 0 raises INTA: pull-up on, interrupt enabled, IOCON as given
    // (power-on layouts: interleaved on the MCP23017, fixed on the MCP23008).
    static void arm_pin0(Chip &c, uint8_t iocon) {
        bool big = c.type == ChipType::mcp23017;
        // Each entry is a register address and its value: GPPU, IOCON, then GPINTEN. With both
        // ports interleaved, the MCP23017's port A registers sit at twice the MCP23008's
        // addresses: 0x06 becomes 0x0C, 0x05 becomes 0x0A and 0x02 becomes 0x04.
        const uint8_t setup[][2] = {{uint8_t(big ? 0x0C : 0x06), 0x01},
                                    {uint8_t(big ? 0x0A : 0x05), iocon},
                                    {uint8_t(big ? 0x04 : 0x02), 0x01}};
        for (const auto &w : setup) chip_write(c, w, 2);
    }
};

// ---- levels ----

TEST_F(BoardTest, LevelsFollowButtonsAndWiredAndOfOpenDrainOutputs) {
    // Both interrupt outputs go to GPIO 23. As open drains they can only pull low, so the line is
    // high only while neither chip has an interrupt pending.
    ChipSlot &a = add_chip(ChipType::mcp23017, 0x20, 23);
    ChipSlot &b = add_chip(ChipType::mcp23008, 0x21, 23);
    arm_pin0(a.chip, 0x04);  // ODR
    arm_pin0(b.chip, 0x04);
    uint8_t rd[1];
    // Port registers: GPIOA at 0x12 on the MCP23017, GPIO at 0x09 on the MCP23008. A one-byte
    // write only sets the chip's register pointer; the read after it returns the port and clears
    // the pending interrupt.
    const uint8_t ptr_a[] = {0x12}, ptr_b[] = {0x09};
    chip_write(a.chip, ptr_a, 1);
    chip_read(a.chip, rd, 1);
    chip_write(b.chip, ptr_b, 1);
    chip_read(b.chip, rd, 1);
    // A held button clears its own bit and leaves the rest high: GPIO 17 held gives ~0x00020000,
    // that is 0xFFFDFFFF. The chip rows hold no button, so bit 23 can come only from an interrupt
    // output.
    struct Case {
        const char *what;
        uint32_t buttons;
        bool a_pressed, b_pressed;
        uint32_t expect;
    } cases[] = {
        {"all released", 0, false, false, 0xFFFFFFFFu},
        {"GPIO 17 held", 1u << 17, false, false, ~(1u << 17)},
        {"GPIO 0 and 31 held", 1u | (1u << 31), false, false, ~(1u | (1u << 31))},
        {"first chip pulls 23", 0, true, false, ~(1u << 23)},
        {"second chip pulls 23", 0, false, true, ~(1u << 23)},
    };
    for (const auto &c : cases) {
        // Both chips start over for each row. An interrupt left pending by the row before would
        // hold GPIO 23 low and spoil the next result.
        chip_reset(a.chip, ChipType::mcp23017, 0x20);
        chip_reset(b.chip, ChipType::mcp23008, 0x21);
        arm_pin0(a.chip, 0x04);
        arm_pin0(b.chip, 0x04);
        for (Chip *ch : {&a.chip, &b.chip}) {  // clear what set-up raised
            const uint8_t p[] = {uint8_t(ch == &a.chip ? 0x12 : 0x09)};
            chip_write(*ch, p, 1);
            chip_read(*ch, rd, 1);
        }
        board->buttons = c.buttons;
        // A pressed contact pulls the chip's pin to ground against the pull-up, so the pin level
        // is the inverse of "pressed".
        chip_set_pin(a.chip, 0, 0, !c.a_pressed);
        chip_set_pin(b.chip, 0, 0, !c.b_pressed);
        recompute_levels();
        EXPECT_EQ(board->levels, c.expect) << c.what;
        // The program under test reads the page, not the board, so the level has to arrive in both
        // places.
        EXPECT_EQ(page[gplev0_word], c.expect) << c.what;
    }
    // Reading the port clears the first chip's interrupt: 23 stays low while
    // the second still pulls.
    chip_set_pin(a.chip, 0, 0, false);
    // The last row left this pin low with its interrupt unread, so only the first chip changes
    // here. From now on both chips pull GPIO 23, and reading one port must not release the line.
    chip_set_pin(b.chip, 0, 0, false);
    recompute_levels();
    chip_write(a.chip, ptr_a, 1);
    chip_read(a.chip, rd, 1);
    recompute_levels();
    EXPECT_EQ(board->levels, ~(1u << 23));
    chip_write(b.chip, ptr_b, 1);
    chip_read(b.chip, rd, 1);
    recompute_levels();
    // No button is held since the last row, so once the second port is read too, each of the 32
    // bits is high again.
    EXPECT_EQ(board->levels, 0xFFFFFFFFu);
}

TEST_F(BoardTest, PushPullOutputDrivesItsPinAndContentionIsAFault) {
    // INTA drives GPIO 5 and INTB GPIO 6. Only port A is armed, so INTB stays inactive and, being
    // push-pull, keeps driving GPIO 6 high. The short further down depends on that.
    ChipSlot &a = add_chip(ChipType::mcp23017, 0x20, 5, 6);
    arm_pin0(a.chip, 0x00);  // push-pull, active low
    recompute_levels();
    EXPECT_EQ(board->levels, 0xFFFFFFFFu) << "inactive push-pull drives high";
    chip_set_pin(a.chip, 0, 0, false);
    recompute_levels();
    EXPECT_EQ(board->levels, ~(1u << 5));
    EXPECT_TRUE(lines("fault").empty());
    // A button on a pin the output drives high: a short, recorded once.
    board->buttons = 1u << 6;
    // The button and the output are still in conflict on the second pass, which must not add
    // another fault line.
    recompute_levels();
    recompute_levels();
    std::vector<std::string> f = lines("fault");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find("GPIO 6"), std::string::npos);
    // In the conflict the button's connection to ground wins: the pin reads low.
    EXPECT_EQ(board->levels & (1u << 6), 0u);
}

TEST_F(BoardTest, WritesIntoTheGpioBlockAreRecordedAndUndone) {
    // An untouched page must give no fault, or the two counted below could not be put down to the
    // writes that follow.
    check_page();
    EXPECT_TRUE(lines("fault").empty());
    page[7] = 1u << 4;  // GPSET0
    page[13] = 0;       // GPLEV0 overwritten
    check_page();
    std::vector<std::string> f = lines("fault");
    ASSERT_EQ(f.size(), 2u);
    // Word 7 is byte offset 7 * 4 = 28 = 0x01c, and 1 << 4 is 0x00000010. Faults come in order of
    // the word, so this one precedes word 13.
    EXPECT_NE(f[0].find("word 7 (offset 0x01c) = 0x00000010"), std::string::npos) << f[0];
    EXPECT_NE(f[1].find("word 13"), std::string::npos);
    // Each word goes back to what the board holds for it: 0 for word 7, the current levels for
    // word 13.
    EXPECT_EQ(page[7], 0u);
    EXPECT_EQ(page[13], board->levels);
    // The second level word covers GPIO 32 to 53, which makes 22 lines, all high: 22 one bits are
    // 0x003FFFFF.
    EXPECT_EQ(page[14], 0x003FFFFFu);
}

// ---- uinput ----

struct input_event ev(unsigned type, unsigned code, int value) {
    // The braces zero the whole event, time stamp included, so an event depends on the three
    // arguments alone.
    struct input_event e {};
    e.type = uint16_t(type);
    e.code = uint16_t(code);
    e.value = value;
    return e;
}

// Adds one open uinput device to the board. Tests declare its codes with uinput_ioctl(), describe
// it with setup(), create it, then send events with put() and compare the outcomes in the trace.
class UinputTest : public BoardTest {
protected:
    Dev *d = nullptr;
    void SetUp() override {
        BoardTest::SetUp();
        // dev_new() is not handed a board, so the base SetUp() must have filled ctx before it
        // runs. It returns an index into the board's own device array, and the pointer is good for
        // as long as the board lives.
        d = &board->devs[dev_new(d_uinput)];
    }
    // Describes the device in the older way, by writing a uinput_user_dev before UI_DEV_CREATE.
    // The result is the full size of the structure when accepted, or a negative errno.
    long setup(const char *name = "pad") {
        struct uinput_user_dev u {};
        snprintf(u.name, sizeof u.name, "%s", name);
        return uinput_write(*d, &u, sizeof u);
    }
    // Writes a single event to the first device. The result is the event's size even when the
    // reader view drops it, so a drop shows only in the trace.
    long put(unsigned type, unsigned code, int value) {
        struct input_event e = ev(type, code, value);
        return uinput_write(*d, &e, sizeof e);
    }
    // The last word of each event line: "1 30 1 0 0 pass" gives "pass". This suits the first
    // device only, since lines of a second device carry its number and name after the outcome.
    std::vector<std::string> outcomes() {
        std::vector<std::string> o;
        for (const auto &l : lines("event")) o.push_back(l.substr(l.rfind(' ') + 1));
        return o;
    }
};

// The calls lead one device through its life: nothing declared, described, created, destroyed.
// Most expected results hold only in the state reached by the lines above them, so the order must
// stay; the same event is refused at the start and taken after the creation.
TEST_F(UinputTest, RejectsWhatTheKernelRejects) {
    struct input_event e = ev(EV_KEY, KEY_A, 1);
    struct uinput_user_dev u {};
    EXPECT_EQ(uinput_write(*d, &e, sizeof e), -EINVAL) << "event before create";
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_MAX + 1), -EINVAL);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, KEY_MAX + 1), -EINVAL);
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), -EINVAL) << "no description";
    EXPECT_EQ(uinput_write(*d, &u, sizeof u - 1), -EINVAL) << "short description";
    EXPECT_EQ(uinput_write(*d, &u, sizeof u), -EINVAL) << "empty name";
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_KEY), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, KEY_A), 0);
    EXPECT_EQ(setup(), long(sizeof u));
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), -EINVAL) << "second create";
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, KEY_B), -EINVAL) << "set-up after create";
    EXPECT_EQ(uinput_write(*d, &e, sizeof e - 1), -EINVAL) << "short event";
    struct input_event two[2] = {e, e};
    // The buffer holds one whole event and 3 bytes of a second. The result counts the whole one
    // only, while a buffer shorter than one event is an error, except for the empty write below,
    // which gives 0.
    EXPECT_EQ(uinput_write(*d, two, sizeof e + 3), long(sizeof e)) << "whole events only are taken";
    EXPECT_EQ(uinput_write(*d, two, 0), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_DESTROY, 0), 0);
    EXPECT_EQ(uinput_write(*d, &e, sizeof e), -EINVAL) << "event after destroy";
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_DESTROY, 0), 0) << "destroy never fails";
}

// Checks which events a reader would see, given what the device declared and the key state so far.
// Being dropped is not an error for the writer: each put() below must still return the full size.
TEST_F(UinputTest, ReaderViewDropsWhatTheInputCoreDrops) {
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_KEY), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_REL), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_RELBIT, REL_X), 0);
    for (unsigned k : {0u, unsigned(KEY_A), unsigned(BTN_LEFT)}) ASSERT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, k), 0);
    ASSERT_GT(setup(), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    // The rows form one sequence, not separate cases, as key state and the pending frame carry
    // over. KEY_A passes when it goes down, is "same" on the next 1 or 5, passes as a repeat with
    // 2, passes on its release and is "same" on another 0.
    struct Case {
        unsigned type, code;
        int value;
        const char *outcome;
    } cases[] = {
        {EV_SYN, SYN_REPORT, 0, "empty"},  // nothing to flush
        {EV_KEY, KEY_A, 1, "pass"},
        {EV_SYN, SYN_REPORT, 0, "flush"},
        {EV_KEY, KEY_A, 1, "same"},  // already down
        {EV_KEY, KEY_A, 5, "same"},  // any non-zero is down
        {EV_KEY, KEY_A, 2, "pass"},  // repeats always pass
        {EV_KEY, KEY_A, 0, "pass"},
        {EV_KEY, KEY_A, 0, "same"},               // a second release
        {EV_KEY, KEY_RESERVED, 1, "undeclared"},  // cleared at registration
        {EV_KEY, KEY_B, 1, "undeclared"},
        {EV_KEY, BTN_LEFT, 1, "pass"},
        {EV_KEY, 0x2ff, 1, "undeclared"},
        {EV_REL, REL_X, 0, "zero"},
        {EV_REL, REL_X, 3, "pass"},
        {EV_REL, REL_Y, 3, "undeclared"},
        {EV_ABS, 0, 1, "undeclared"},  // type not declared
        {EV_SYN, SYN_REPORT, 0, "flush"},
    };
    std::vector<std::string> want;
    for (const auto &c : cases) {
        ASSERT_EQ(put(c.type, c.code, c.value), long(sizeof(struct input_event)));
        want.push_back(c.outcome);
    }
    EXPECT_EQ(outcomes(), want);
}

TEST_F(UinputTest, FullFrameIsPassedWithoutSyncAndHeldKeysAreReleasedAtRemoval) {
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_KEY), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_REL), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_RELBIT, REL_X), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_RELBIT, REL_Y), 0);
    // Keys 1 to 19 are declared, more than the ten pressed below, so no press can be dropped as
    // undeclared and the count of pending values stays exact.
    for (unsigned k = 1; k < 20; ++k) ASSERT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, k), 0);
    ASSERT_GT(setup(), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    // Two axes: 1 + 2 + 7 values a packet, two more for the core; it passes
    // the frame by itself at the tenth pending value.
    for (unsigned k = 1; k <= 9; ++k) put(EV_KEY, k, 1);
    // Nine values are pending after the loop, one short of the limit, so none of them has been
    // flushed yet.
    EXPECT_EQ(lines("event").back().find("kernel-flush"), std::string::npos);
    put(EV_KEY, 10, 1);
    EXPECT_NE(lines("event").back().find("kernel-flush"), std::string::npos);
    // Key 10 goes up again before the removal, so that exactly keys 1 to 9 are left for the kernel
    // to release.
    put(EV_KEY, 10, 0);
    uinput_ioctl(*d, UI_DEV_DESTROY, 0);
    // This local hides the helper ev() for the rest of the test. The nine releases and the single
    // sync are its last ten lines.
    std::vector<std::string> ev = lines("event");
    // Keys 1..9 were still down: each released by the kernel, then one sync.
    std::vector<std::string> tail(ev.end() - 10, ev.end());
    for (unsigned k = 1; k <= 9; ++k) EXPECT_EQ(tail[k - 1], "1 " + std::to_string(k) + " 0 0 0 kernel");
    EXPECT_EQ(tail[9], "0 0 0 0 0 kernel-flush");
}

// The counterpart of the test before: press and release cancel out, so the removal has no key to
// release and sends no sync of its own. The two events stay pending and must be reported as never
// delivered.
TEST_F(UinputTest, FrameWithoutSyncNeverReachesAReaderWhenNoKeyIsHeld) {
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_KEY), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, KEY_A), 0);
    ASSERT_GT(setup(), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    put(EV_KEY, KEY_A, 1);
    put(EV_KEY, KEY_A, 0);
    uinput_ioctl(*d, UI_DEV_DESTROY, 0);
    std::vector<std::string> u = lines("uinput");
    EXPECT_NE(u.back().find("2 event(s) never reached a reader"), std::string::npos) << u.back();
    EXPECT_EQ(lines("event").back().find("kernel"), std::string::npos);
}

// Plants two faults before the device is set up. The first hits the third key declaration and lets
// the fourth through; the second hits a sync write, while the key event written just before it
// passes.
TEST_F(UinputTest, InjectedFaultsHitTheChosenRequestOnly) {
    Fault f{};
    f.kind = f_uinput;
    f.sel = r_keybit;
    f.n = 3;
    f.err = EPERM;
    f.arg = -1;
    board->faults[board->nfaults++] = f;
    Fault w{};
    w.kind = f_write;
    w.sel = w_sync;
    w.err = EIO;
    // The one write let through is the first sync below. The description that setup() writes does
    // not use it up, or that first sync would already fail.
    w.n = 1;  // the first event write passes
    w.arg = -1;
    board->faults[board->nfaults++] = w;
    ASSERT_EQ(uinput_ioctl(*d, UI_SET_EVBIT, EV_KEY), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, 1), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, 2), 0);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, 3), -EPERM);
    EXPECT_EQ(uinput_ioctl(*d, UI_SET_KEYBIT, 4), 0);
    ASSERT_GT(setup(), 0);
    ASSERT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    EXPECT_EQ(put(EV_SYN, SYN_REPORT, 0), long(sizeof(struct input_event))) << "first write passes";
    EXPECT_EQ(put(EV_KEY, 1, 1), long(sizeof(struct input_event)));
    EXPECT_EQ(put(EV_SYN, SYN_REPORT, 0), -EIO);
}

// Two devices, as a keyboard and a gamepad: each declares its own codes,
// keeps its own frame and key state, and only the second names itself.
TEST_F(UinputTest, EachDeviceHasItsOwnReaderView) {
    Dev &pad = board->devs[dev_new(d_uinput)];
    ASSERT_EQ(d->number, 1);
    ASSERT_EQ(pad.number, 2);
    // An ASSERT inside a lambda returns from the lambda only. After a failed set-up the test
    // therefore goes on and reports further mismatches.
    auto make = [&](Dev &dev, unsigned key, const char *name) {
        ASSERT_EQ(uinput_ioctl(dev, UI_SET_EVBIT, EV_KEY), 0);
        ASSERT_EQ(uinput_ioctl(dev, UI_SET_KEYBIT, key), 0);
        struct uinput_user_dev u {};
        snprintf(u.name, sizeof u.name, "%s", name);
        ASSERT_EQ(uinput_write(dev, &u, sizeof u), long(sizeof u));
        ASSERT_EQ(uinput_ioctl(dev, UI_DEV_CREATE, 0), 0);
    };
    make(*d, KEY_A, "keys");
    make(pad, BTN_A, "keys pad");
    auto send = [&](Dev &dev, unsigned type, unsigned code, int value) {
        struct input_event e = ev(type, code, value);
        ASSERT_EQ(uinput_write(dev, &e, sizeof e), long(sizeof e));
    };
    // BTN_A and KEY_A are each sent first to the device that did not declare them, and both must
    // come out as undeclared although the other device knows the code.
    send(*d, EV_KEY, BTN_A, 1);
    send(pad, EV_KEY, KEY_A, 1);
    send(*d, EV_KEY, KEY_A, 1);
    send(pad, EV_SYN, SYN_REPORT, 0);  // the keyboard's frame is not the pad's
    send(pad, EV_KEY, BTN_A, 1);
    send(*d, EV_SYN, SYN_REPORT, 0);
    send(pad, EV_SYN, SYN_REPORT, 0);
    // Only the pad is removed, with BTN_A still down, so the kernel's release and sync appear for
    // it alone. The keyboard also holds KEY_A but remains, and gets no such lines.
    uinput_ioctl(pad, UI_DEV_DESTROY, 0);
    // Each line starts with type, code and value and has the outcome after the two zeros; 30 is
    // KEY_A and 304 BTN_A. The second device adds its number and name, the first adds nothing.
    const std::vector<std::string> want = {
        "1 304 1 0 0 undeclared",     "1 30 1 0 0 undeclared 2 keys pad", "1 30 1 0 0 pass",
        "0 0 0 0 0 empty 2 keys pad", "1 304 1 0 0 pass 2 keys pad",      "0 0 0 0 0 flush",
        "0 0 0 0 0 flush 2 keys pad", "1 304 0 0 0 kernel 2 keys pad",    "0 0 0 0 0 kernel-flush 2 keys pad",
    };
    EXPECT_EQ(lines("event"), want);
}

TEST_F(UinputTest, AFaultForOneDeviceLeavesTheOtherAlone) {
    Dev &pad = board->devs[dev_new(d_uinput)];
    Fault f{};
    f.kind = f_uinput;
    f.sel = r_create;
    f.err = EPERM;
    f.n = 0;
    // The fault names a device by its number, counted from 1, not by its index in the array. In
    // the test of injected faults -1 applied to the first device without naming it.
    f.arg = 2;
    board->faults[board->nfaults++] = f;
    Fault w{};
    w.kind = f_write;
    // Despite the selector's name, the description written in the loop below still succeeds on the
    // second device. Only its event write at the end meets this fault.
    w.sel = w_all;
    w.err = EIO;
    w.arg = 2;
    board->faults[board->nfaults++] = w;
    for (Dev *dev : {d, &pad}) {
        ASSERT_EQ(uinput_ioctl(*dev, UI_SET_EVBIT, EV_KEY), 0);
        struct uinput_user_dev u {};
        snprintf(u.name, sizeof u.name, "dev");
        ASSERT_EQ(uinput_write(*dev, &u, sizeof u), long(sizeof u));
    }
    EXPECT_EQ(uinput_ioctl(*d, UI_DEV_CREATE, 0), 0);
    EXPECT_EQ(uinput_ioctl(pad, UI_DEV_CREATE, 0), -EPERM);
    EXPECT_EQ(put(EV_SYN, SYN_REPORT, 0), long(sizeof(struct input_event)));
    pad.created = 1;  // as if created: its writes fail
    struct input_event e = ev(EV_SYN, SYN_REPORT, 0);
    EXPECT_EQ(uinput_write(pad, &e, sizeof e), -EIO);
}

// ---- i2c-dev ----

TEST_F(BoardTest, I2cAnswersLikeI2cDevOnTheBcm2835) {
    // No interrupt pin is connected: this test looks at bus answers alone.
    add_chip(ChipType::mcp23017, 0x20, -1);
    Dev &d = board->devs[dev_new(d_i2c)];
    uint8_t buf[4] = {0x00};
    // Addresses have 7 bits, so 0x80 is the first value out of range. The refusal leaves the
    // address at 0, where the next transfer finds no chip.
    EXPECT_EQ(i2c_ioctl(d, I2C_SLAVE, 0x80), -EINVAL);
    EXPECT_EQ(i2c_transfer(d, false, buf, 1), -EREMOTEIO) << "address 0 before any I2C_SLAVE";
    EXPECT_EQ(i2c_ioctl(d, I2C_SLAVE, 0x21), 0);
    EXPECT_EQ(i2c_transfer(d, false, buf, 1), -EREMOTEIO) << "no chip at 0x21";
    EXPECT_EQ(i2c_ioctl(d, I2C_SLAVE, 0x20), 0);
    // Writing the single byte 0 sets the register pointer to IODIRA. The read after it moves on by
    // itself, so its second byte comes from IODIRB.
    EXPECT_EQ(i2c_transfer(d, false, buf, 1), 1);
    EXPECT_EQ(i2c_transfer(d, true, buf, 2), 2);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF) << "IODIRA and IODIRB at power-on";
    chip_at(0x20)->nak = 1;
    EXPECT_EQ(i2c_transfer(d, true, buf, 1), -EREMOTEIO) << "a chip that stops acknowledging";
    chip_at(0x20)->nak = 0;
    Fault f{};
    f.kind = f_slave;
    f.arg = 0x20;
    f.err = EBUSY;
    board->faults[board->nfaults++] = f;
    EXPECT_EQ(i2c_ioctl(d, I2C_SLAVE, 0x20), -EBUSY);
    EXPECT_EQ(i2c_ioctl(d, I2C_SLAVE, 0x21), 0) << "the fault names one address";
    std::vector<std::string> l = lines("i2c");
    // Each call leaves one line, whether it succeeded or not. Indexes 2 to 4 are the select of
    // 0x21, its failed transfer and the select of 0x20, so the good write and read are 5 and 6.
    EXPECT_EQ(l[0], "I2C_SLAVE 0x80 -> EINVAL");
    EXPECT_EQ(l[1], "0x00 w 00 -> EREMOTEIO");
    EXPECT_EQ(l[5], "0x20 w 00");
    EXPECT_EQ(l[6], "0x20 r ff ff");
}

// ---- sysfs ----

TEST_F(BoardTest, SysfsExportAndDirectionFollowTheKernel) {
    Dev &ex = board->devs[dev_new(d_export)];
    // The rows run in order on one board: the second "17" is busy because the first exported it.
    // Lines are 0 to 53, so 54 is out of range. An accepted write returns its full length, newline
    // included, and "0x5" is read as hexadecimal 5, whose directory is checked below.
    struct Case {
        const char *text;
        long result;
    } cases[] = {
        {"17", 2},       {"17", -EBUSY}, {"18\n", 3},     {"", -EINVAL}, {"abc", -EINVAL},
        {"54", -EINVAL}, {"53", 2},      {"-1", -EINVAL}, {"0x5", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(sysfs_write(ex, c.text, strlen(c.text)), c.result) << c.text;
    struct stat st {};
    EXPECT_EQ(stat((dir + "/sys/class/gpio/gpio17/direction").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/sys/class/gpio/gpio5/direction").c_str(), &st), 0);
    Dev &dr = board->devs[dev_new(d_direction)];
    dr.pin = 17;
    for (const char *w : {"in", "out", "high", "low", "in\n"})
        EXPECT_EQ(sysfs_write(dr, w, strlen(w)), long(strlen(w))) << w;
    // The words are matched by case and in full, with at most one newline after them, so "in\n" is
    // fine and "in\n\n" is not.
    for (const char *w : {"IN", "input", "in\n\n", ""}) EXPECT_EQ(sysfs_write(dr, w, strlen(w)), -EINVAL) << w;
}

TEST_F(BoardTest, SysfsNumbersFrom512AndAMissingDirectionFile) {
    // Numbers written to sysfs now start at 512: 529 is GPIO 17 and 534 is GPIO 22. A plain "17"
    // lies below the base and is refused.
    board->gpio_base = 512;
    Fault f{};
    f.kind = f_nodir;
    f.arg = 534;
    board->faults[board->nfaults++] = f;
    Dev &ex = board->devs[dev_new(d_export)];
    EXPECT_EQ(sysfs_write(ex, "17", 2), -EINVAL);
    EXPECT_EQ(sysfs_write(ex, "529", 3), 3);
    // The export itself succeeds and the pin counts as exported; only its direction file is
    // absent. A program has to notice that when it opens the file.
    EXPECT_EQ(sysfs_write(ex, "534", 3), 3);
    struct stat st {};
    EXPECT_EQ(stat((dir + "/sys/class/gpio/gpio529/direction").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/sys/class/gpio/gpio534/direction").c_str(), &st), 0);
    // The board keeps its bits by pin and not by sysfs number, so these are bits 17 and 22.
    EXPECT_EQ(board->exported[0], (1u << 17) | (1u << 22));
}

// ---- board models and the GPIO character device ----

class GpioChipTest : public BoardTest {
protected:
    // The board of `words` (as after "board"), its chip N open.
    Dev &chip(std::vector<std::string> words, int n) {
        // Failures are reported with EXPECT because ASSERT cannot be used in a function that
        // returns a value. pi_fill() is handed the shadow and not the page, so a test that looks
        // at registers must copy the shadow over, as PullTest::model() does.
        PiChoice want;
        std::string err;
        EXPECT_TRUE(pi_parse(words.data(), words.size(), want, err)) << err;
        pi_fill(want, board->pi, board->shadow);
        board->gpio_base = int32_t(pi_soc_base(board->pi));
        Dev &d = board->devs[dev_new(d_gpiochip)];
        d.chip = uint8_t(n);
        return d;
    }
    // Requests the lines and, when granted, opens a line device for them as last_line. After a
    // refusal last_line still points to the request granted before, so a test can go on using or
    // releasing that one.
    long request(Dev &c, std::vector<uint32_t> lines, uint64_t flags = GPIO_V2_LINE_FLAG_INPUT) {
        gpio_v2_line_request r{};
        for (size_t i = 0; i < lines.size(); ++i) r.offsets[i] = lines[i];
        r.num_lines = uint32_t(lines.size());
        r.config.flags = flags;
        snprintf(r.consumer, sizeof r.consumer, "test");
        long res = gpiochip_ioctl(c, GPIO_V2_GET_LINE_IOCTL, reinterpret_cast<unsigned long>(&r));
        if (res == 0) {
            Dev &l = board->devs[dev_new(d_gpioline)];
            gpioline_setup(l, c, r);
            last_line = &l;
        }
        return res;
    }
    Dev *last_line = nullptr;
};

TEST_F(GpioChipTest, ModelsNameTheirChipsAndNumbers) {
    const struct {
        std::vector<std::string> words;
        int n;
        const char *label;
        uint32_t lines, base;
        uint64_t block;
    } cases[] = {
        {{"pi0", "base=458"}, 0, "pinctrl-bcm2835", 54, 458, 0x20200000},
        {{"pi3"}, 1, "raspberrypi-exp-gpio", 8, 512, 0x3f200000},
        {{"pi4"}, 0, "pinctrl-bcm2711", 58, 512, 0xfe200000},
        {{"pi4-5.4"}, 0, "pinctrl-bcm2835", 54, 0, 0xfe200000},
        {{"pi5"}, 2, "pinctrl-rp1", 54, 571, 0},
    };
    for (const auto &c : cases) {
        Dev &d = chip(c.words, c.n);
        gpiochip_info info{};
        EXPECT_EQ(gpiochip_ioctl(d, GPIO_GET_CHIPINFO_IOCTL, reinterpret_cast<unsigned long>(&info)), 0);
        EXPECT_STREQ(info.label, c.label) << c.words[0];
        EXPECT_EQ(info.lines, c.lines) << c.words[0];
        EXPECT_EQ(pi_soc_base(board->pi), c.base) << c.words[0];
        EXPECT_EQ(board->pi.block_phys, c.block) << c.words[0];
    }
    PiChoice want;
    std::string err;
    // Refused are an empty description, an unknown model, a base that is no number and an unknown
    // iomem setting.
    const std::vector<std::vector<std::string>> bad = {{}, {"pi2"}, {"pi4", "base=x"}, {"pi4", "iomem=loose"}};
    for (const auto &w : bad) EXPECT_FALSE(pi_parse(w.data(), w.size(), want, err)) << w.size();
}

TEST_F(GpioChipTest, RequestsAreRefusedAsTheKernelRefusesThem) {
    Dev &c = chip({"pi4"}, 0);
    board->exported[0] = 1u << 5;  // GPIO 5 held by sysfs
    const struct {
        std::vector<uint32_t> lines;
        uint64_t flags;
        long result;
    } cases[] = {
        {{}, GPIO_V2_LINE_FLAG_INPUT, -EINVAL},    {{17, 17}, GPIO_V2_LINE_FLAG_INPUT, -EINVAL},
        {{58}, GPIO_V2_LINE_FLAG_INPUT, -EINVAL},  {{17}, GPIO_V2_LINE_FLAG_OUTPUT, -EINVAL},
        {{4, 5}, GPIO_V2_LINE_FLAG_INPUT, -EBUSY}, {{4, 17}, GPIO_V2_LINE_FLAG_INPUT, 0},
        {{17}, GPIO_V2_LINE_FLAG_INPUT, -EBUSY},  // held by the request before
    };
    for (const auto &c2 : cases) EXPECT_EQ(request(c, c2.lines, c2.flags), c2.result) << c2.lines.size();
    EXPECT_EQ(board->pi.requested, (1u << 4) | (1u << 17));
    // A held line cannot be exported either; released, both work again.
    Dev &ex = board->devs[dev_new(d_export)];
    // 529 is GPIO 17 counted from 512. A line request and a sysfs export exclude each other in
    // both directions, and releasing the request frees the line for sysfs.
    EXPECT_EQ(sysfs_write(ex, "529", 3), -EBUSY);
    gpioline_release(*last_line);
    EXPECT_EQ(board->pi.requested, 0u);
    EXPECT_EQ(sysfs_write(ex, "529", 3), 3);
    EXPECT_EQ(lines("gpiochip").back(), "GPIO_V2_GET_LINE_IOCTL gpiochip0 lines 17 flags 0x4 consumer test -> EBUSY");
}

// A kernel before the v2 line requests answers chip info and refuses both v2 requests; the pull
// registers stay the BCM2711's.
TEST_F(GpioChipTest, OlderPi4KernelHasNoV2Requests) {
    Dev &c = chip({"pi4-5.4", "pulls"}, 0);
    gpio_v2_line_info info{};
    info.offset = 17;
    EXPECT_EQ(gpiochip_ioctl(c, GPIO_V2_GET_LINEINFO_IOCTL, reinterpret_cast<unsigned long>(&info)), -EINVAL);
    EXPECT_EQ(request(c, {17}, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP), -EINVAL);
    EXPECT_EQ(board->pi.pull[17], pl_down);  // no bias reached the pin
    EXPECT_EQ(lines("gpiochip"),
              (std::vector<std::string>{"GPIO_V2_GET_LINEINFO_IOCTL gpiochip0 -> EINVAL (no v2 line requests)",
                                        "GPIO_V2_GET_LINE_IOCTL gpiochip0 -> EINVAL (no v2 line requests)"}));
    EXPECT_TRUE(pull_register(58));   // GPIO_PUP_PDN_CNTRL_REG1
    EXPECT_FALSE(pull_register(37));  // no GPPUD on the BCM2711
}

TEST_F(GpioChipTest, ValuesFollowTheLevelsInRequestOrder) {
    Dev &c = chip({"pi5"}, 2);
    ASSERT_EQ(request(c, {22, 4, 40}), 0);
    board->buttons = 1u << 4;
    recompute_levels();
    gpio_v2_line_values v{};
    // Bit i of the mask and of the result stands for the i-th line requested, not for the GPIO
    // number. Here bit 0 is GPIO 22, bit 1 is GPIO 4 and bit 2 is GPIO 40, so the result is binary
    // 101.
    v.mask = 0x7;
    EXPECT_EQ(gpioline_ioctl(*last_line, GPIO_V2_LINE_GET_VALUES_IOCTL, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v.bits, 0x5u);  // 22 high, 4 pressed, 40 beyond the pins reads high
    v.mask = 0x2;
    EXPECT_EQ(gpioline_ioctl(*last_line, GPIO_V2_LINE_GET_VALUES_IOCTL, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v.bits, 0x0u);
    v.mask = 0;
    EXPECT_EQ(gpioline_ioctl(*last_line, GPIO_V2_LINE_GET_VALUES_IOCTL, reinterpret_cast<unsigned long>(&v)), -EINVAL);
    Fault f{};
    f.kind = f_gpiochip;
    f.arg = 1;
    f.err = EIO;
    f.n = 3;  // three reads pass, then every read fails
    board->faults[board->nfaults++] = f;
    v.mask = 0x1;
    EXPECT_EQ(gpioline_ioctl(*last_line, GPIO_V2_LINE_GET_VALUES_IOCTL, reinterpret_cast<unsigned long>(&v)), -EIO);
    // Each call counted, the refused one with an empty mask included: masks 7, 2 and 0 had made
    // three before the fault was planted. That is why the very next read, the fourth, failed.
    EXPECT_EQ(board->pi.value_reads, 4u);
}

// ---- edges ----

class EdgeTest : public GpioChipTest {
protected:
    // A line request for edges on `lines` of a Pi 4 on a board offering them as `mode`.
    long edge_request(uint8_t mode, std::vector<uint32_t> lines, uint64_t edges) {
        // The mode has to be in place before the request, as it decides whether edge flags are
        // accepted.
        board->edges.mode = mode;
        Dev &c = chip({"pi4"}, 0);
        return request(c, lines, GPIO_V2_LINE_FLAG_INPUT | edges);
    }
    // Changes one button and recomputes the levels, which is where edges arise. Down means the pin
    // goes low, so a press gives a falling edge and a release a rising one.
    void press(int pin, bool down) {
        board->buttons = down ? board->buttons | (1u << pin) : board->buttons & ~(1u << pin);
        recompute_levels();
    }
    // Reads up to `room` events and returns those that came. An error such as -EAGAIN gives an
    // empty vector, so tests that care about the code call edges_line_read() directly.
    std::vector<gpio_v2_line_event> read_events(Dev &d, size_t room) {
        std::vector<gpio_v2_line_event> ev(room);
        const long n = edges_line_read(d, ev.data(), room * sizeof ev[0]);
        ev.resize(n > 0 ? size_t(n) / sizeof ev[0] : 0);
        return ev;
    }
};

TEST_F(EdgeTest, EdgeFlagsAreRefusedWithoutEdgesAndOnOutputs) {
    const uint64_t both = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    const struct {
        uint8_t mode;
        uint64_t flags;
        long result;
    } cases[] = {
        {em_none, GPIO_V2_LINE_FLAG_INPUT | both, -ENXIO},  // a chip without interrupts
        {em_none, GPIO_V2_LINE_FLAG_INPUT, 0},
        {em_on, GPIO_V2_LINE_FLAG_INPUT | both, 0},
        {em_lost, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING, 0},
        {em_on, GPIO_V2_LINE_FLAG_OUTPUT | both, -EINVAL},
    };
    for (const auto &c : cases) {
        board->edges.mode = c.mode;
        Dev &d = chip({"pi4"}, 0);
        EXPECT_EQ(request(d, {17}, c.flags), c.result) << unsigned(c.mode) << " 0x" << std::hex << c.flags;
        if (c.result == 0) gpioline_release(*last_line);
    }
}

TEST_F(EdgeTest, EventsQueueInOrderWithTheirSequenceNumbersAndTime) {
    ASSERT_EQ(edge_request(em_on, {22, 17}, GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING), 0);
    Dev &l = *last_line;
    EXPECT_EQ(edges_revents(l, POLLIN), 0);
    // The board's clock counts nanoseconds: this is 5 ms. The event carries it on top of
    // monotonic_base_sec, so that time stamps fit the clock a program reads.
    board->clock = 5000000;
    press(17, true);
    board->clock = 7000000;
    press(22, true);
    press(4, true);  // not requested
    press(17, false);
    EXPECT_EQ(edges_revents(l, POLLIN), POLLIN);
    gpio_v2_line_event one{};
    // The short read must not take an event out of the queue: the next read still begins with the
    // first edge.
    EXPECT_EQ(edges_line_read(l, &one, sizeof one - 1), -EINVAL) << "a read takes whole records";
    std::vector<gpio_v2_line_event> ev = read_events(l, 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].offset, 17u);
    EXPECT_EQ(ev[0].id, uint32_t(GPIO_V2_LINE_EVENT_FALLING_EDGE));
    EXPECT_EQ(ev[0].timestamp_ns, uint64_t(monotonic_base_sec) * 1000000000u + 5000000u);
    // seqno counts over the whole request, line_seqno for one line. The three edges get 1 and 1
    // for GPIO 17, 2 and 1 for GPIO 22, then 3 and 2 for GPIO 17. The press of GPIO 4, which was
    // not requested, uses up no number.
    EXPECT_EQ(ev[0].seqno, 1u);
    EXPECT_EQ(ev[0].line_seqno, 1u);
    EXPECT_EQ(ev[1].offset, 22u);
    EXPECT_EQ(ev[1].line_seqno, 1u);
    ev = read_events(l, 4);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].offset, 17u);
    EXPECT_EQ(ev[0].id, uint32_t(GPIO_V2_LINE_EVENT_RISING_EDGE));
    EXPECT_EQ(ev[0].seqno, 3u);
    EXPECT_EQ(ev[0].line_seqno, 2u);
    EXPECT_EQ(edges_revents(l, POLLIN), 0);
    EXPECT_EQ(edges_line_read(l, &one, sizeof one), -EAGAIN);
    EXPECT_EQ(lines("fault").back(), "read of a line request with no event queued: it would block");
    EXPECT_EQ(lines("edge"), (std::vector<std::string>{"GPIO 17 falling", "GPIO 22 falling", "GPIO 17 rising"}));
}

TEST_F(EdgeTest, OneEdgeFlagQueuesThatEdgeOnlyAndAFullQueueDropsTheOldest) {
    ASSERT_EQ(edge_request(em_on, {17}, GPIO_V2_LINE_FLAG_EDGE_FALLING), 0);
    Dev &l = *last_line;
    // Three presses more than the queue holds. The releases are rising edges, which were not asked
    // for: they take neither room nor a number, so the numbers left are 4 to max_queued_edges + 3.
    for (int i = 0; i < max_queued_edges + 3; ++i) {
        press(17, true);
        press(17, false);
    }
    std::vector<gpio_v2_line_event> ev = read_events(l, max_queued_edges + 8);
    ASSERT_EQ(ev.size(), size_t(max_queued_edges));
    for (const auto &e : ev) EXPECT_EQ(e.id, uint32_t(GPIO_V2_LINE_EVENT_FALLING_EDGE));
    EXPECT_EQ(ev.front().line_seqno, 4u) << "the three oldest were dropped";
    EXPECT_EQ(ev.back().line_seqno, uint32_t(max_queued_edges + 3));
}

TEST_F(EdgeTest, LostEdgesAreAcceptedAndNeverDelivered) {
    ASSERT_EQ(edge_request(em_lost, {17}, GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING), 0);
    // The request was accepted and the level does change, but no event arrives. A program that
    // relies on edges alone would miss this press, and the trace says why.
    press(17, true);
    EXPECT_EQ(edges_revents(*last_line, POLLIN), 0);
    EXPECT_EQ(board->edges.delivered, 0u);
    EXPECT_EQ(lines("edge"), std::vector<std::string>{"GPIO 17 falling: not delivered"});
}

TEST_F(EdgeTest, SysfsEdgeFileSetsWhichEdgesRaisePollPriOnValue) {
    // Set before the export, since the edge and value files appear only on a board that offers
    // edges.
    board->edges.mode = em_on;
    Dev &ex = board->devs[dev_new(d_export)];
    ASSERT_EQ(sysfs_write(ex, "17", 2), 2);
    struct stat st {};
    EXPECT_EQ(stat((dir + "/sys/class/gpio/gpio17/edge").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/sys/class/gpio/gpio17/value").c_str(), &st), 0);
    Dev &edge = board->devs[dev_new(d_gpio_edge)];
    edge.pin = 17;
    for (const char *w : {"none", "rising\n", "both"}) EXPECT_EQ(sysfs_write(edge, w, strlen(w)), long(strlen(w))) << w;
    // A refused word leaves the setting as it was: "both" from the loop above is what makes the
    // press below raise POLLPRI.
    for (const char *w : {"Both", "", "high"}) EXPECT_EQ(sysfs_write(edge, w, strlen(w)), -EINVAL) << w;
    Dev &value = board->devs[dev_new(d_gpio_value)];
    value.pin = 17;
    EXPECT_EQ(edges_revents(value, POLLPRI), 0);
    press(17, true);
    EXPECT_EQ(edges_revents(value, POLLPRI), POLLPRI | POLLERR);
    EXPECT_EQ(edges_revents(value, POLLIN), POLLIN | POLLERR) << "always readable";
    char buf[8] = {};
    // The last argument is the offset. The content is "0\n", so offset 1 yields one byte, offset 0
    // two, and offset 2 is the end of the file.
    EXPECT_EQ(edges_value_read(value, buf, sizeof buf, 1), 1) << "from the middle: no re-arm";
    EXPECT_EQ(edges_revents(value, POLLPRI), POLLPRI | POLLERR);
    EXPECT_EQ(edges_value_read(value, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "0\n");
    EXPECT_EQ(edges_value_read(value, buf, sizeof buf, 2), 0);
    EXPECT_EQ(edges_revents(value, POLLPRI), 0) << "read from its start: re-armed";
    ASSERT_EQ(sysfs_write(edge, "falling", 7), 7);
    press(17, false);
    EXPECT_EQ(edges_revents(value, POLLPRI), 0) << "a rising edge is not asked for";
    Dev &un = board->devs[dev_new(d_unexport)];
    ASSERT_EQ(sysfs_write(un, "17", 2), 2);
    EXPECT_NE(stat((dir + "/sys/class/gpio/gpio17/edge").c_str(), &st), 0);
    // Unexporting also forgets which edges were asked for, so that a later export does not start
    // with an old setting.
    EXPECT_EQ(board->edges.falling, 0u);
    EXPECT_EQ(lines("sysfs")[1], "gpio17/edge none");
}

TEST_F(EdgeTest, WithoutEdgesSysfsHasNoEdgeFile) {
    Dev &ex = board->devs[dev_new(d_export)];
    ASSERT_EQ(sysfs_write(ex, "17", 2), 2);
    struct stat st {};
    EXPECT_NE(stat((dir + "/sys/class/gpio/gpio17/edge").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/sys/class/gpio/gpio17/value").c_str(), &st), 0);
}

TEST_F(EdgeTest, AnEdgeWakesOnlyThoseAsleepInPollOnItsDevice) {
    ASSERT_EQ(edge_request(em_on, {17}, GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING), 0);
    // Devices are known by their index in the board's array, and poll_devs has one bit for each
    // index. The second process waits on a neighbouring device instead.
    const int dev = int(last_line - board->devs);
    Proc &a = *proc_register(101, "1", 1, p_sleeping);
    Proc &b = *proc_register(102, "2", 2, p_sleeping);
    a.wake = b.wake = 9000000000u;
    a.poll_devs = 1u << dev;
    b.poll_devs = 1u << ((dev + 1) % max_devs);
    board->clock = 1234;
    press(17, true);
    // Waking means moving the wake time to the present, so the scheduler finds the process due at
    // once. The other keeps its distant wake time.
    EXPECT_EQ(a.wake, 1234u);
    EXPECT_EQ(b.wake, 9000000000u);
}

// ---- clock, timeline and baton ----

class ClockTest : public BoardTest {
protected:
    // Registers a process in the given state. Its wake time, in nanoseconds on the board's clock,
    // matters only while it sleeps.
    Proc *proc(int pid, const char *label, uint8_t cmd, uint8_t state, uint64_t wake = 0) {
        Proc *p = proc_register(pid, label, cmd, state);
        p->wake = wake;
        return p;
    }
    // Appends an event at `t_ms` milliseconds. The schedule passes through the list with a cursor,
    // so events should be added in order of time. Fields not set here are zero, and a test that
    // needs others sets them afterwards.
    void event(uint64_t t_ms, uint8_t kind, int pin = 0) {
        Event &e = board->events[board->nevents++];
        e = Event{};
        e.t = t_ms * 1000000u;
        e.kind = kind;
        e.pin = int16_t(pin);
        e.sig = SIGTERM;
    }
};

TEST_F(ClockTest, EarliestSleeperRunsAndTheClockJumpsToItsWake) {
    proc(100, "1", 1, p_sleeping, 30000000);
    proc(101, "1.1", 1, p_sleeping, 10000000);
    proc(102, "1.2", 1, p_sleeping, 10000000);
    schedule();
    EXPECT_EQ(board->holder, 101) << "ties go to the older process";
    EXPECT_EQ(board->clock, 10000000u);
    // Processes are stored in the order they were registered, so procs[1] is pid 101.
    board->procs[1].state = p_dead;
    schedule();
    EXPECT_EQ(board->holder, 102);
    EXPECT_EQ(board->clock, 10000000u);
    board->procs[2].state = p_dead;
    proc(103, "1.3", 1, p_ready);
    schedule();
    EXPECT_EQ(board->holder, 103) << "a ready process runs before any sleeper wakes";
    EXPECT_EQ(board->clock, 10000000u);
}

TEST_F(ClockTest, TimelineEventsApplyInOrderBeforeTheSleeperWakes) {
    proc(100, "1", 1, p_sleeping, 20000000);
    event(5, e_press, 17);
    event(8, e_release, 17);
    event(20, e_press, 4);  // at the wake time itself: applied first
    event(30, e_press, 9);
    schedule();
    EXPECT_EQ(board->holder, 100);
    EXPECT_EQ(board->clock, 20000000u);
    // The events at 5, 8 and 20 ms have been applied and the one at 30 ms is still to come. Of the
    // pins only GPIO 4 is low, since 17 was released again.
    EXPECT_EQ(board->cursor, 3u);
    EXPECT_EQ(board->levels, ~(1u << 4));
    EXPECT_EQ(lines("board"), (std::vector<std::string>{"press 17", "release 17", "press 4"}));
}

// A bouncing contact: 2 to 20 flips, 50 us to 1 ms apart, within 5 ms, and
// the line settled where the contact goes; the same seed, the same train.
TEST_F(ClockTest, BouncingContactsFlipWithinTheirSpanAndSettle) {
    constexpr uint64_t start = 5000000;
    std::vector<uint64_t> first_train;
    for (int seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(seed);
        for (const uint8_t kind : {e_bounce_press, e_bounce_release}) {
            board->clock = start;
            // The pin starts at the opposite of where the contact goes: released before a press,
            // held before a release.
            board->buttons = kind == e_bounce_press ? 0 : 1u << 17;
            recompute_levels();
            Event e{};
            e.t = start;
            e.kind = kind;
            e.pin = 17;
            e.addr = -1;
            // For a bouncing contact `run` carries the seed of its train, so each of the 300 seeds
            // is tried in both directions.
            e.run = seed;
            apply_event(e);
            const Train *t = nullptr;
            // A slot with a count of zero is free. The train before has been played to its end, so
            // the one just started is the only slot in use.
            for (const Train &slot : board->trains)
                if (slot.count != 0) t = &slot;
            ASSERT_NE(t, nullptr);
            const int count = t->count;  // the slot is freed after the last change
            ASSERT_GE(t->count, 2);
            ASSERT_LE(t->count, max_train_changes);
            EXPECT_EQ(t->count % 2, 1) << "an odd number of changes ends where the contact goes";
            EXPECT_EQ(t->at[0], start);
            EXPECT_LE(t->at[t->count - 1], start + 5000000);
            // The last gap is left out, because the final change settles the line and may come
            // sooner than a planned flip. It is only required to come later than the one before
            // it.
            for (int i = 1; i + 1 < t->count; ++i) {
                EXPECT_GE(t->at[i] - t->at[i - 1], 50000u) << i;
                EXPECT_LE(t->at[i] - t->at[i - 1], 1000000u) << i;
            }
            EXPECT_GT(t->at[t->count - 1], t->at[t->count - 2]);
            if (seed == 0 && kind == e_bounce_press) first_train.assign(t->at, t->at + t->count);
            // The first change was made at once: the line moved towards the contact's end.
            EXPECT_EQ((board->levels >> 17) & 1u, kind == e_bounce_press ? 0u : 1u);
            uint32_t flips = 0;
            uint32_t level = board->levels;
            // UINT64_MAX means that no change is pending. Each step must toggle GPIO 17 once, and
            // with the first change already made by apply_event(), count - 1 toggles remain.
            while (next_train_change() != UINT64_MAX) {
                apply_train_change();
                flips += ((level ^ board->levels) >> 17) & 1u;
                level = board->levels;
            }
            EXPECT_EQ(flips, uint32_t(count - 1));
            EXPECT_EQ((board->levels >> 17) & 1u, kind == e_bounce_press ? 0u : 1u) << "settled";
        }
    }
    // The same seed again gives the same changes.
    board->clock = start;
    // The event's own time is left at zero here, yet the train must equal the first one, which
    // began at `start`: the changes are laid out from the board's clock.
    Event e{};
    e.kind = e_bounce_press;
    e.pin = 17;
    e.addr = -1;
    e.run = 0;
    apply_event(e);
    const Train &t = board->trains[0];
    EXPECT_EQ(std::vector<uint64_t>(t.at, t.at + t.count), first_train);
}

// Flips of a bouncing contact come between the events, before a sleeper waking later.
TEST_F(ClockTest, BounceChangesInterleaveWithTheTimeline) {
    proc(100, "1", 1, p_sleeping, 40000000);
    event(5, e_bounce_press, 17);
    // event() leaves addr at 0; a bounce on one of the board's own GPIOs is given -1, as in the
    // test above.
    board->events[0].addr = -1;
    event(30, e_press, 4);
    schedule();
    EXPECT_EQ(board->holder, 100);
    EXPECT_EQ(board->clock, 40000000u);
    // The train starts at 5 ms and lasts 5 ms at most, so it has ended well before the press at 30
    // ms, and the sleeper due at 40 ms sees only the settled levels.
    EXPECT_EQ(next_train_change(), UINT64_MAX) << "the train is over";
    EXPECT_EQ(board->levels, ~((1u << 17) | (1u << 4)));
    const std::vector<std::string> b = lines("board");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].rfind("bounce 17 press: ", 0), 0u) << b[0];
    EXPECT_EQ(b[1], "press 4");
}

TEST_F(ClockTest, SignalCutsASleepShortUnlessBlocked) {
    Proc *p = proc(100, "1", 1, p_sleeping, 50000000);
    event(10, e_signal);
    schedule();
    EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{100, SIGTERM}}));
    EXPECT_EQ(p->interrupted, 1);
    EXPECT_EQ(board->clock, 10000000u) << "woken at the signal";
    // Puts the process back to sleep by hand, as it would be if it had gone on to wait for its old
    // wake time.
    p->interrupted = 0;
    p->wake = 50000000;
    // Signal n is bit n - 1 of the mask, as in the kernel: SIGTERM, 15, is bit 14.
    p->sigmask = uint64_t(1) << (SIGTERM - 1);
    event(20, e_signal);
    schedule();
    EXPECT_EQ(p->interrupted, 0) << "a blocked signal stays pending";
    EXPECT_EQ(board->clock, 50000000u);
    // The blocked signal is still sent, which makes two kills; only the sleep is not cut short.
    EXPECT_EQ(kills.size(), 2u);
}

TEST_F(ClockTest, RunWaitsForItsCommandAndEndKillsEveryone) {
    Proc *first = proc(100, "1", 1, p_sleeping, 4000000);
    snprintf(board->run_args[0], 256, "-k");
    board->nruns = 1;
    event(2, e_run);
    board->events[0].run = 0;
    event(9, e_end);
    // Static, because the hook is a lambda without captures and could not reach an ordinary local
    // of the test.
    static Proc *second = nullptr;
    // Stands in for starting a real command: it registers a ready process for it and sets
    // spawn_done to the command's number. The process registered in the test is command 1, so the
    // run is command 2.
    spawn_hook = [](int cmd) {
        second = proc_register(200, std::to_string(cmd).c_str(), uint8_t(cmd), p_ready);
        ctx.b->spawn_done = cmd;
    };
    schedule();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(board->holder, 200);
    EXPECT_EQ(board->nbarrier, 1);
    second->state = p_sleeping;  // the second command sleeps past the first's wake
    second->wake = 6000000;
    schedule();
    // The first command was due at 4 ms and the second only at 6 ms, yet the second runs. A
    // command that started a run is held back until the run is over.
    EXPECT_EQ(board->holder, 200) << "the first command waits for the run";
    EXPECT_EQ(board->clock, 6000000u);
    second->state = p_dead;
    schedule();
    EXPECT_EQ(board->holder, 100) << "late, at the current time";
    // The first command's wake time, 4 ms, has passed, and the clock must not go back to it.
    EXPECT_EQ(board->clock, 6000000u);
    EXPECT_EQ(board->nbarrier, 0);
    first->wake = 20000000;
    schedule();
    EXPECT_EQ(board->over, 1);
    EXPECT_EQ(board->holder, 0);
    EXPECT_EQ(board->clock, 9000000u);
    EXPECT_EQ(first->state, p_dead);
    // The process of the second command was dead before the end came, so only pid 100 is killed.
    EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{100, SIGKILL}}));
    EXPECT_EQ(lines("board"), (std::vector<std::string>{"run 2: -k", "run 2 ended", "end"}));
    EXPECT_EQ(lines("exit"), (std::vector<std::string>{"ended"}));
}

// ---- calls per wake ----

class WakesTest : public BoardTest {
protected:
    uint32_t calls[ck_count] = {};
    // Records one wake of process `proc`. The counts are stored by kind of call, so the order in
    // which `made` lists them is lost, and two wakes with the same counts are equal.
    void wake(int proc, std::initializer_list<std::pair<CallKind, uint32_t>> made) {
        memset(calls, 0, sizeof calls);
        for (const auto &m : made) calls[m.first] = m.second;
        wakes_add(board->wakes, proc, calls);
    }
};

TEST_F(WakesTest, EqualWakesShareAProfileInOrderOfFirstOccurrence) {
    proc_register(100, "1", 1, p_running);
    proc_register(101, "1.1", 1, p_ready);
    wake(0, {{ck_open, 2}, {ck_ioctl, 3}});
    wake(0, {});
    wake(0, {{ck_gettimeofday, 1}, {ck_write, 2}});
    wake(0, {});
    wake(1, {});  // another process: a profile of its own
    wake(0, {{ck_write, 2}, {ck_gettimeofday, 1}});
    wake(0, {{ck_write, 4}, {ck_gettimeofday, 2}});  // other counts: another profile
    wakes_report(board->wakes, board->procs);
    // Process "1" has two wakes without a call, which share a line although another wake came
    // between them. The one of "1.1" has its own line, placed where it first occurred.
    EXPECT_EQ(lines("wakes"), (std::vector<std::string>{"1 wake: open 2, ioctl 3", "2 wakes: no call",
                                                        "2 wakes: write 2, gettimeofday 1", "1 wake: no call",
                                                        "1 wake: write 4, gettimeofday 2"}));
}

TEST_F(WakesTest, WakesBeyondWhatIsKeptAreCountedAsLost) {
    proc_register(100, "1", 1, p_running);
    for (int k = 0; k < ck_count; ++k) calls[k] = 1;
    wakes_add(board->wakes, 0, calls);  // more kinds than a profile holds
    // The loop makes one distinct profile more than fits. The last of them and the wake with every
    // kind of call are the two counted as lost.
    for (int i = 0; i <= max_wake_profiles; ++i) wake(0, {{ck_write, uint32_t(i + 1)}});
    EXPECT_EQ(board->wakes.nprofiles, uint32_t(max_wake_profiles));
    EXPECT_EQ(board->wakes.lost, 2u);
    wakes_report(board->wakes, board->procs);
    const auto l = lines("wakes");
    ASSERT_EQ(l.size(), size_t(max_wake_profiles) + 1);
    EXPECT_EQ(l.front(), "1 wake: write 1");
    EXPECT_EQ(l.back(), "2 wake(s) not counted: more kinds or profiles than kept");
}

}  // namespace

// ---- pulls: where they start, the registers and bias flags that move them ----

class PullTest : public GpioChipTest {
protected:
    // The board of `words` with the page as the runner lays it.
    void model(std::vector<std::string> words) {
        // chip() fills in the shadow only. The page must follow before anything calls
        // check_page(), or the model's own register values would look like writes.
        chip(words, 0);
        memcpy(page, board->shadow, sizeof page);
        recompute_levels();
    }
    bool high(int pin) const { return (board->levels >> pin) & 1u; }
    // Words written by the program, then the board's look at the page.
    void write(std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
        // All the words are stored before the board looks once, so words in one call count as
        // written without a wait between them. Separate calls stand for the wait that the pull
        // sequence needs.
        for (const auto &w : words) page[w.first] = w.second;
        check_page();
    }
};

TEST_F(PullTest, PinsStartPulledUpUnlessTheModelAsksForTheSocs) {
    const struct {
        std::vector<std::string> words;
        uint32_t levels;  // nothing pressed
    } cases[] = {
        {{"pi4"}, 0xFFFFFFFFu},          {{"pi0"}, 0xFFFFFFFFu},
        {{"pi4", "pulls"}, 0x000001FFu},  // 0-8 up, 9-27 down, 28-29 none, 30-31 down
        {{"pi3", "pulls"}, 0x000001FFu}, {{"pi5", "pulls"}, 0x000001FFu},
    };
    for (const auto &c : cases) {
        model(c.words);
        EXPECT_EQ(board->levels, c.levels) << c.words[0] << " " << c.words.size();
    }
    // The Pi 4's pull registers read as the BCM2711 resets them.
    model({"pi4", "pulls"});
    // Two bits for each pin, 01 for up and 10 for down, with GPIO 0 to 15 in this word. The low
    // half 0x5555 pulls 0 to 7 up, the lowest field of 0xAAA9 pulls 8 up, and the rest are down.
    EXPECT_EQ(page[57], 0xAAA95555u);
    EXPECT_EQ(page[58], 0xA0AAAAAAu);
    EXPECT_EQ(page[59], 0x50AAA95Au);
    EXPECT_EQ(page[60], 0x00055555u);
}

TEST_F(PullTest, Bcm2835PullsAreClockedInAfterTheControlSettles) {
    model({"pi3", "pulls"});
    ASSERT_FALSE(high(17));
    // Word 37 holds the control value, 2 for up, and changes no pin by itself. Word 38 then names
    // the pins that take it over, one bit each.
    write({{37, 2}});  // GPPUD up
    EXPECT_FALSE(high(17));
    write({{38, 1u << 17}});  // the clock after a wait
    EXPECT_TRUE(high(17));
    write({{37, 0}, {38, 0}});
    EXPECT_TRUE(high(17));  // the pull stays latched
    EXPECT_EQ(lines("pull").back(), "write word 38 (offset 0x098) = 0x00000000");
    EXPECT_TRUE(lines("fault").empty());

    // Control and clock in one go: the pull has no time to set up.
    write({{37, 1}, {38, 1u << 22}});
    EXPECT_FALSE(high(22));
    write({{37, 0}, {38, 0}});
    // The control value goes in by a separate call, so the wait is kept and the fault below can
    // only concern the reserved value. GPIO 4 keeps the pull-up it started with.
    write({{37, 3}});
    write({{38, 1u << 4}});  // reserved control value
    EXPECT_TRUE(high(4));
    const std::vector<std::string> f = lines("fault");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "GPPUDCLK0 = 0x00400000 written with GPPUD, without the wait between");
    EXPECT_EQ(f[1], "GPPUDCLK0 clocks the reserved GPPUD value 3 into 0x00000010");
}

TEST_F(PullTest, Bcm2711FieldsSetTheirPinsAndTheOldLayoutIsAFault) {
    model({"pi4", "pulls"});
    // This word begins with GPIO 16, so GPIO 17 has bits 2 and 3. Clearing them and setting 01
    // turns the last digit from A, 1010, into 6, 0110.
    write({{58, (0xA0AAAAAAu & ~(3u << 2)) | (1u << 2)}});  // GPIO 17: 10 -> 01
    EXPECT_TRUE(high(17));
    EXPECT_EQ(page[58], 0xA0AAAAA6u);  // kept, and read back
    EXPECT_EQ(lines("pull").back(), "GPIO 17 pull up (was down) by GPIO_PUP_PDN_CNTRL_REG1");
    // GPIO 4 has bits 8 and 9 of the first word. Setting both gives the reserved value 11, which
    // is reported and leaves the pin's pull-up alone.
    write({{57, 0xAAA95555u | (3u << 8)}});  // GPIO 4: 01 -> 11
    EXPECT_TRUE(high(4));
    write({{37, 2}});  // GPPUD does not exist on the BCM2711
    EXPECT_EQ(page[37], 0u);
    const std::vector<std::string> f = lines("fault");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "GPIO_PUP_PDN_CNTRL_REG0: reserved value 11 for GPIO 4");
    EXPECT_EQ(f[1], "write into the GPIO block: word 37 (offset 0x094) = 0x00000002");
}

TEST_F(PullTest, LineRequestsSetTheBiasOfTheirLines) {
    const uint64_t in = GPIO_V2_LINE_FLAG_INPUT;
    const uint64_t up = GPIO_V2_LINE_FLAG_BIAS_PULL_UP, down = GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    model({"pi4", "pulls"});
    // model() opened the chip as the board's first device, so it has index 0.
    Dev &c = board->devs[0];
    EXPECT_EQ(request(c, {17}, in | up), 0);
    EXPECT_TRUE(high(17));
    gpioline_release(*last_line);
    EXPECT_TRUE(high(17));  // the pull outlives the request
    EXPECT_EQ(request(c, {17}, in | up | down), -EINVAL);
    EXPECT_EQ(request(c, {4, 22}, in | GPIO_V2_LINE_FLAG_BIAS_DISABLED), 0);
    EXPECT_FALSE(high(4));  // no pull: the pin floats low
    EXPECT_FALSE(high(22));
    gpioline_release(*last_line);

    // Attributes: per line, over the request's own flags.
    gpio_v2_line_request r{};
    r.offsets[0] = 5;
    r.offsets[1] = 22;
    r.num_lines = 2;
    r.config.flags = in | down;
    r.config.num_attrs = 1;
    r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
    r.config.attrs[0].attr.flags = in | up;
    // Mask bit 1 selects the second line of the request, GPIO 22. It takes the attribute's
    // pull-up, while GPIO 5 keeps the request's own pull-down.
    r.config.attrs[0].mask = 2;
    EXPECT_EQ(gpiochip_ioctl(c, GPIO_V2_GET_LINE_IOCTL, reinterpret_cast<unsigned long>(&r)), 0);
    EXPECT_FALSE(high(5));
    EXPECT_TRUE(high(22));
    EXPECT_EQ(lines("gpiochip").back(),
              "GPIO_V2_GET_LINE_IOCTL gpiochip0 lines 5,22 flags 0x204 attr flags 0x104 mask 0x2 consumer ? -> ok");
    // A debounce attribute is not modelled.
    r.offsets[0] = 6;
    r.offsets[1] = 7;
    r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    EXPECT_EQ(gpiochip_ioctl(c, GPIO_V2_GET_LINE_IOCTL, reinterpret_cast<unsigned long>(&r)), -EINVAL);
    EXPECT_EQ(lines("fault").size(), 2u);  // the two bias flags and the debounce
}

TEST_F(PullTest, NormallyClosedButtonsHoldTheirPinLowUntilPressed) {
    model({"pi4"});
    board->closed = 1u << 5;
    recompute_levels();
    EXPECT_FALSE(high(5));
    // For a normally closed contact the meaning is reversed: pressing it opens the connection to
    // ground, and the pull-up raises the pin.
    board->buttons = 1u << 5;
    recompute_levels();
    EXPECT_TRUE(high(5));
}
