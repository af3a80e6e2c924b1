// SPDX-License-Identifier: MIT
// The virtual keyboard's event stream, read back through a pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/time.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "uinput.h"

namespace {

// Puts the write end of a non-blocking pipe where sendKey expects a device, then reads the raw
// input_event records from the other end. The descriptors uinput_fd and gamepad_fd are globals, so
// the fixtures set them before a test and return them to -1 afterwards. Failure tests fill or
// close a pipe and compare the captured error text with sendKey's return value.
class EventStream : public testing::Test {
protected:
    int rd = -1;

    void SetUp() override {
        int fds[2];
        // The flag covers both ends: an empty pipe ends the reading loop and a full one makes
        // write fail, where a blocking pipe would hang the test.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        rd = fds[0];
        uinput_fd = fds[1];
    }
    void TearDown() override {
        close(rd);
        // Closes whatever uinput_fd holds by now, so a test that replaces it has to leave an open
        // descriptor there.
        close(uinput_fd);
        uinput_fd = -1;
    }

    std::vector<input_event> read_events() { return read_events_from(rd); }

    static std::vector<input_event> read_events_from(int fd) {
        std::vector<input_event> evs;
        input_event ev;
        ssize_t n;
        while ((n = read(fd, &ev, sizeof ev)) == static_cast<ssize_t>(sizeof ev)) evs.push_back(ev);
        // EAGAIN means the pipe was drained at a record boundary. A short read or an end of file
        // fails here.
        EXPECT_TRUE(n < 0 && errno == EAGAIN) << "partial record of " << n << " bytes";
        return evs;
    }
};

// One key event and its sync with the same time, as one sendKey writes them.
void expect_key_and_sync(const std::vector<input_event> &evs, unsigned short code, int value) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(evs.size(), 2u) << "key " << code;
    EXPECT_EQ(evs[0].type, EV_KEY);
    EXPECT_EQ(evs[0].code, code);
    EXPECT_EQ(evs[0].value, value);
    EXPECT_EQ(evs[1].type, EV_SYN);
    EXPECT_EQ(evs[1].code, SYN_REPORT);
    EXPECT_EQ(evs[1].value, 0);
    EXPECT_EQ(evs[0].input_event_sec, evs[1].input_event_sec);
    EXPECT_EQ(evs[0].input_event_usec, evs[1].input_event_usec);
    EXPECT_GT(evs[0].input_event_sec, 0);
}

// A device's descriptor as the write end of a pipe; its read end in `rd`.
void device_pipe(int &rd, int &device) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    rd = fds[0];
    device = fds[1];
}

void close_pipe(int &rd, int &device) {
    close(rd);
    close(device);
    device = -1;
}

// The keyboard and the gamepad, each on a pipe of its own.
class TwoDevices : public EventStream {
protected:
    int pad_rd = -1;

    void SetUp() override {
        EventStream::SetUp();
        device_pipe(pad_rd, gamepad_fd);
    }
    void TearDown() override {
        close_pipe(pad_rd, gamepad_fd);
        EventStream::TearDown();
    }
};

// The power buttons' device too.
class ThreeDevices : public TwoDevices {
protected:
    int power_rd = -1;

    void SetUp() override {
        TwoDevices::SetUp();
        device_pipe(power_rd, power_fd);
    }
    void TearDown() override {
        close_pipe(power_rd, power_fd);
        TwoDevices::TearDown();
    }
};

struct key_case {
    int key;
    int value;
    unsigned short code;  // what reaches the record: the low 16 bits
};

TEST_F(EventStream, KeyEventThenSyncWithTheSameTime) {
    // 0x1001E keeps its low 16 bits, 0x1E, which is 30. The value 7 shows that values other than 0
    // and 1 pass through unchanged.
    const key_case cases[] = {{30, 1, 30},   {30, 0, 30},      {0, 1, 0},  {272, 1, 272},
                              {767, 0, 767}, {0x1001E, 1, 30}, {42, 7, 42}};
    for (const key_case &c : cases) {
        const child_result r = capture_output([&] { EXPECT_EQ(sendKey(c.key, c.value), 0); });
        EXPECT_EQ(r.err, "");
        expect_key_and_sync(read_events(), c.code, c.value);
    }
}

TEST_F(TwoDevices, EachKeyAndItsSyncGoToTheDeviceThatDeclaresTheCode) {
    struct route_case {
        int key;
        unsigned short code;
        bool gamepad;
    };
    // Two ranges belong to the gamepad, BTN_JOYSTICK to BTN_THUMBR and BTN_DPAD_UP to
    // BTN_DPAD_RIGHT. Both ends of each are listed with the neighbour just outside.
    const route_case cases[] = {
        {KEY_A, KEY_A, false},
        {BTN_0, BTN_0, false},
        {BTN_LEFT, BTN_LEFT, false},
        {BTN_RIGHT, BTN_RIGHT, false},
        {BTN_JOYSTICK - 1, BTN_JOYSTICK - 1, false},
        {BTN_JOYSTICK, BTN_JOYSTICK, true},
        {BTN_A, BTN_A, true},
        {BTN_START, BTN_START, true},
        {BTN_THUMBR, BTN_THUMBR, true},
        {BTN_THUMBR + 1, BTN_THUMBR + 1, false},
        {BTN_DPAD_UP - 1, BTN_DPAD_UP - 1, false},
        {BTN_DPAD_UP, BTN_DPAD_UP, true},
        {BTN_DPAD_RIGHT, BTN_DPAD_RIGHT, true},
        {BTN_DPAD_RIGHT + 1, BTN_DPAD_RIGHT + 1, false},
        {0x10000 + BTN_SELECT, BTN_SELECT, true},  // the code written decides
        {KEY_MAX, KEY_MAX, false},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        EXPECT_EQ(is_gamepad_button(c.code), c.gamepad);
        const child_result r = capture_output([&] { EXPECT_EQ(sendKey(c.key, 1), 0); });
        EXPECT_EQ(r.err, "");
        // Both pipes are emptied in each round, so a stray sync on the wrong device shows at once
        // and does not leak into the next case.
        const std::vector<input_event> on_keyboard = read_events();
        const std::vector<input_event> on_gamepad = read_events_from(pad_rd);
        expect_key_and_sync(c.gamepad ? on_gamepad : on_keyboard, c.code, 1);
        EXPECT_TRUE((c.gamepad ? on_keyboard : on_gamepad).empty());
    }
}

// The keys the system acts on go to the device without key repeat; their neighbours do not.
TEST_F(ThreeDevices, SystemKeysAndTheirSyncGoToThePowerDevice) {
    struct route_case {
        int key;
        int device;  // 0 keyboard, 1 gamepad, 2 power
    };
    const route_case cases[] = {
        {KEY_POWER, 2},  {KEY_POWER2, 2},    {KEY_SLEEP, 2},     {KEY_SUSPEND, 2}, {KEY_RESTART, 2},
        {KEY_WAKEUP, 0}, {KEY_POWER - 1, 0}, {KEY_POWER + 1, 0}, {KEY_A, 0},       {BTN_A, 1},
    };
    for (const route_case &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        EXPECT_EQ(is_system_key(c.key), c.device == 2);
        const child_result r = capture_output([&] { EXPECT_EQ(sendKey(c.key, 1), 0); });
        EXPECT_EQ(r.err, "");
        const std::vector<input_event> got[] = {read_events(), read_events_from(pad_rd), read_events_from(power_rd)};
        for (int d = 0; d < 3; ++d) {
            if (d == c.device)
                expect_key_and_sync(got[d], static_cast<unsigned short>(c.key), 1);
            else
                EXPECT_TRUE(got[d].empty()) << "device " << d;
        }
    }
}

TEST_F(EventStream, WithoutAGamepadItsButtonsGoToTheKeyboard) {
    ASSERT_EQ(gamepad_fd, -1);
    EXPECT_EQ(sendKey(BTN_A, 1), 0);
    expect_key_and_sync(read_events(), BTN_A, 1);
}

TEST_F(TwoDevices, AFullGamepadFailsItsOwnEventsOnly) {
    // Writing whole 4096-byte blocks until one fails leaves no gap that a single small record
    // could still use.
    std::vector<char> fill(4096, 0);
    while (write(gamepad_fd, fill.data(), fill.size()) > 0) {
    }
    const child_result r = capture_output([] { EXPECT_EQ(sendKey(BTN_A, 1), 1); });
    EXPECT_EQ(r.err, "error: write: Resource temporarily unavailable\n");
    EXPECT_EQ(sendKey(KEY_A, 1), 0);
    expect_key_and_sync(read_events(), KEY_A, 1);
}

TEST_F(TwoDevices, TheSyncOfAGamepadButtonFailsOnTheGamepad) {
    // The call returns the size really set, and the arithmetic below holds only for exactly 4096.
    ASSERT_EQ(fcntl(gamepad_fd, F_SETPIPE_SZ, 4096), 4096);
    std::vector<char> fill(4096 - sizeof(struct input_event), 0);
    ASSERT_EQ(write(gamepad_fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    const child_result r = capture_output([] { EXPECT_EQ(sendKey(BTN_B, 0), 0); });
    EXPECT_EQ(r.err, "error: sendSync - write: Resource temporarily unavailable\n");
    // A sync that fails on the gamepad must not turn up on the keyboard instead.
    EXPECT_TRUE(read_events().empty());
}

TEST_F(EventStream, TimestampFollowsTheClock) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    sendKey(30, 1);
    gettimeofday(&after, nullptr);
    const std::vector<input_event> evs = read_events();
    ASSERT_EQ(evs.size(), 2u);
    // The LL makes the product 64 bits wide even where long has 32; seconds since 1970 times a
    // million would overflow there.
    const long long t = evs[0].input_event_sec * 1000000LL + evs[0].input_event_usec;
    EXPECT_GE(t, before.tv_sec * 1000000LL + before.tv_usec);
    EXPECT_LE(t, after.tv_sec * 1000000LL + after.tv_usec);
}

TEST_F(EventStream, RecordIsThePlatformInputEvent) {
    // 16 bytes on 32-bit ARM, 24 on x86_64: the pipe carries whole records.
    EXPECT_EQ(sizeof uinput_event, sizeof(struct input_event));
    // Two longs of time, then two bytes each of type and code and four of value: 2 * 8 + 8 = 24,
    // or 2 * 4 + 8 = 16.
    EXPECT_EQ(sizeof(struct input_event), 2 * sizeof(long) + 8);
    sendKey(1, 1);
    char buf[256];
    EXPECT_EQ(read(rd, buf, sizeof buf), static_cast<ssize_t>(2 * sizeof(struct input_event)));
}

TEST_F(EventStream, ClosedDescriptorReportsAndSendsNoSync) {
    // A number no open file takes while the test runs.
    const int closed = fcntl(uinput_fd, F_DUPFD, 900);
    close(closed);
    // The pipe's write end is closed here because the next line drops its number, and TearDown
    // could no longer reach it.
    close(uinput_fd);
    uinput_fd = closed;
    const child_result r = capture_output([] { EXPECT_EQ(sendKey(30, 1), 1); });
    // One error line only: after a failed key event no sync is tried.
    EXPECT_EQ(r.err, "error: write: Bad file descriptor\n");
    EXPECT_EQ(r.out, "");
    uinput_fd = open("/dev/null", O_WRONLY);  // for TearDown
}

TEST_F(EventStream, FullPipeFailsTheKeyEvent) {
    std::vector<char> fill(4096, 0);
    while (write(uinput_fd, fill.data(), fill.size()) > 0) {
    }
    const child_result r = capture_output([] { EXPECT_EQ(sendKey(30, 1), 1); });
    EXPECT_EQ(r.err, "error: write: Resource temporarily unavailable\n");
}

TEST_F(EventStream, SyncFailureStillCountsTheKeyAsSent) {
    // A one-page pipe with room for exactly one record: the key event fits,
    // its sync does not.
    ASSERT_EQ(fcntl(uinput_fd, F_SETPIPE_SZ, 4096), 4096);
    // With 24-byte records the filler is 4096 - 24 = 4072 bytes.
    std::vector<char> fill(4096 - sizeof(struct input_event), 0);
    ASSERT_EQ(write(uinput_fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    const child_result r = capture_output([] { EXPECT_EQ(sendKey(30, 1), 0); });
    EXPECT_EQ(r.err, "error: sendSync - write: Resource temporarily unavailable\n");
    std::vector<char> back(4096);
    ASSERT_EQ(read(rd, back.data(), back.size()), 4096);
    input_event ev;
    // The event lies right behind the filler. It is copied out because a char buffer need not be
    // aligned for the structure.
    std::memcpy(&ev, back.data() + fill.size(), sizeof ev);
    EXPECT_EQ(ev.type, EV_KEY);
    EXPECT_EQ(ev.code, 30);
}

TEST(VirtualKeyboard, MissingDeviceIsReported) {
    struct stat st;
    if (stat("/dev/uinput", &st) == 0) GTEST_SKIP() << "this machine has /dev/uinput";
    const child_result r = capture_output([] { EXPECT_EQ(init_uinput(key_code_set{}, key_code_set{}), 1); });
    EXPECT_EQ(r.err, "/dev/uinput: No such file or directory\n");
}

// 80 bytes of name, 8 of id, 4 for the effects limit and four arrays of 64 four-byte values: 80 +
// 8 + 4 + 1024 = 1116.
TEST(VirtualKeyboard, DescriptionIsTheKernelLayout) { EXPECT_EQ(sizeof(struct uinput_user_dev), 1116u); }

}  // namespace
