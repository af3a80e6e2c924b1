// SPDX-License-Identifier: MIT
// Reading the process id out of the first bytes of a lock file.
#include <gtest/gtest.h>

#include <string>

#include "daemon.h"

namespace {

// Passes raw bytes and their count to daemonParsePid and compares the number it returns. An
// expected 0 stands for no usable pid, whether the input is empty, not a number, zero, negative or
// too large for an int.
struct parse_case {
    const char *name;
    // A std::string carries its length, so an embedded NUL reaches the parser.
    std::string bytes;
    int pid;
};

// The prefix picks the base: 017 is 8 + 7 = 15, and 08 stops before the 8, leaving 0. 4294967297
// is 2^32 + 1, which cut to 32 bits would pass for process 1.
const parse_case parse_cases[] = {
    {"decimal", "4242\n", 4242},
    {"hex", "0x1f\n", 31},
    {"hex_upper", "0X1F", 31},
    {"octal", "017\n", 15},
    {"octal_stops_at_8", "08\n", 0},
    {"leading_blanks_and_sign", " \t+42\n", 42},
    {"trailing_garbage", "42abc", 42},
    {"zero", "0\n", 0},
    {"negative", "-42\n", 0},
    {"empty", "", 0},
    {"no_number", "abc\n", 0},
    {"ten_digits_and_more", "12345678901234\n", 1234567890},
    {"digit_after_ten_bytes_ignored", std::string(10, ' ') + "7", 0},
    {"digit_at_tenth_byte", std::string(9, ' ') + "7", 7},
    {"old_tail_after_newline", "77\n12345678\n", 77},
    {"stops_at_nul",
     std::string("4\0"
                 "2",
                 3),
     4},
    {"beyond_int", "9999999999", 0},
    {"would_wrap_to_one", "4294967297", 0},
    {"int_max", "2147483647", 2147483647},
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

class PidParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(PidParse, ReadsLeadingNumberOfFirstTenBytes) {
    const parse_case &c = GetParam();
    EXPECT_EQ(daemonParsePid(c.bytes.data(), c.bytes.size()), c.pid);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PidParse, ::testing::ValuesIn(parse_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PidParseBounds, NeverReadsPastTheCount) {
    // The count, not a terminator, ends the bytes: "12" of "123" is 12.
    const char bytes[] = {'1', '2', '3'};
    // A parser that ran past the count would return 123.
    EXPECT_EQ(daemonParsePid(bytes, 2), 12);
    EXPECT_EQ(daemonParsePid(bytes, 0), 0);
}

}  // namespace
