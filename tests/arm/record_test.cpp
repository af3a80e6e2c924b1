// SPDX-License-Identifier: MIT
// The records morvex hands to /dev/uinput, laid out as a 32-bit ARM kernel
// reads them: a 16-byte input_event (32-bit seconds and microseconds, then
// type, code, value) and the 1116-byte uinput_user_dev.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/time.h>
#include <unistd.h>

#include "uinput.h"

// Checks record sizes and offsets while compiling, then sends key events through sendKey and reads
// the raw bytes back. A pipe takes the place of the device: the test puts its write end into the
// shared uinput_fd and sets that back to -1 at the end. decode picks the fields out by literal
// offsets, not through input_event, so the bytes themselves are tested.
static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "a 32-bit target");
static_assert(sizeof(uinput_event) == 16, "the ARM kernel reads 16-byte events");
static_assert(offsetof(input_event, type) == 8 && offsetof(input_event, code) == 10 &&
                  offsetof(input_event, value) == 12,
              "type, code and value follow two 32-bit time words");
// 80 bytes of name, 8 of id, 4 of ff_effects_max and four tables of 64 4-byte values: 80 + 8 + 4 +
// 1024 = 1116.
static_assert(sizeof(uinput_user_dev) == 1116, "the ARM kernel takes a 1116-byte description");
static_assert(offsetof(uinput_user_dev, id) == 80 && offsetof(uinput_user_dev, ff_effects_max) == 88 &&
                  offsetof(uinput_user_dev, absmax) == 92 && offsetof(uinput_user_dev, absflat) == 860,
              "name, id, ff_effects_max and the four 64-entry axis tables");

namespace {

constexpr size_t event_size = 16;

struct raw_event {
    uint32_t sec, usec;
    uint16_t type, code;
    int32_t value;
};

raw_event decode(const unsigned char *p) {
    raw_event e;
    std::memcpy(&e.sec, p + 0, 4);
    std::memcpy(&e.usec, p + 4, 4);
    std::memcpy(&e.type, p + 8, 2);
    std::memcpy(&e.code, p + 10, 2);
    std::memcpy(&e.value, p + 12, 4);
    return e;
}

TEST(ArmRecords, KeyAndSyncEventsAreSixteenBytesEachWithTheirTime) {
    // 767 is key_code_count - 1, the highest code a device can declare.
    struct {
        int key, value;
    } const cases[] = {{30, 1}, {30, 0}, {272, 1}, {767, 0}};
    int fds[2];
    // Nonblocking, so that a missing event makes read fail instead of hanging the test.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    uinput_fd = fds[1];
    for (const auto &c : cases) {
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        ASSERT_EQ(sendKey(c.key, c.value), 0);
        gettimeofday(&after, nullptr);

        // Room for a third event: a read of exactly 32 bytes shows that sendKey wrote the key, its
        // sync and nothing more.
        unsigned char buf[3 * event_size];
        ASSERT_EQ(read(fds[0], buf, sizeof buf), static_cast<ssize_t>(2 * event_size)) << "key " << c.key;
        const raw_event key = decode(buf);
        const raw_event sync = decode(buf + event_size);
        EXPECT_EQ(key.type, EV_KEY);
        EXPECT_EQ(key.code, c.key);
        EXPECT_EQ(key.value, c.value);
        EXPECT_GE(key.sec, static_cast<uint32_t>(before.tv_sec));
        EXPECT_LE(key.sec, static_cast<uint32_t>(after.tv_sec));
        EXPECT_LT(key.usec, 1000000u);
        EXPECT_EQ(sync.type, EV_SYN);
        EXPECT_EQ(sync.code, SYN_REPORT);
        EXPECT_EQ(sync.value, 0);
        EXPECT_EQ(sync.sec, key.sec);
        EXPECT_EQ(sync.usec, key.usec);
    }
    close(fds[0]);
    close(fds[1]);
    uinput_fd = -1;
}

}  // namespace
