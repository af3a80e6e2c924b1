// SPDX-License-Identifier: MIT
// The check's complaints: each file holds one kind of mistake, and the
// check names every line that has it, one line each, in line order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "confcheck.h"
#include "config.h"
#include "harness.h"
#include "keymap.h"

namespace {

// One row of the parameterised test: the file to load and the exact text expected after the head
// line. The number of line ends in the complaints doubles as the expected return value of
// confcheck_finish(), so each complaint has to end in "\n" and must not contain another one.
struct check_case {
    const char *name;
    std::string text;
    std::string complaints;  // what the check prints after "Config file is"
};

const std::string eight_expanders =
    "XIO1 23/0x20/MCP23017A\nXIO2 23/0x20/MCP23017B\nXIO3 23/0x21/MCP23017A\nXIO4 23/0x21/MCP23017B\n"
    "XIO5 24/0x22/MCP23017A\nXIO6 24/0x22/MCP23017B\nXIO7 24/0x23/MCP23008\nXIO8 24/0x24/MCP23008\n";

// The row names end up in the test names, so they have to be unique and consist of letters, digits
// and underscores. A row with an empty complaint string asserts silence; several of these sit next
// to a row that does complain, such as the I2C pins with and without an expander in the file.
const check_case cases[] = {
    {"correct_file",
     "# pad\nKEY_UP 4 # up\nKEY_1 22\nKEY_1 22\nXIO1 23/0x20/MCP23017A\nXIO2 23/0x20/MCP23017B\n"
     "XIO3 24/0x21/MCP23008\nKEY_ENTER XIO1:0\nKEY_ESC XIO2:7\nBTN_A XIO3:1\nBTN_A XIO3:1\nKEY_A 17\n",
     ""},
    // The loader's own messages, each on one line now.
    {"unknown_gpio_key", "KEY_A 17\nKEY_ENTR 22\n", "Line 2. Unknown entry (KEY_ENTR 22)\n"},
    {"one_word", "KEY_A\n", "Line 1. Bad entry (KEY_A)\n"},
    {"gpio_out_of_range", "KEY_A 32\n", "Line 1. Bad entry (KEY_A 32)\n"},
    {"expander_pin_out_of_range", "XIO1 23/0x20/MCP23008\nKEY_A XIO1:8\n", "Line 2. Bad entry (KEY_A XIO1:8)\n"},
    {"no_such_expander", "KEY_A XIO9:1\n", "Line 1. No such expander: XIO9\n"},
    {"blank_line", "KEY_A 4\n  \n", "Line 2. Too few arguments (  )\n"},
    {"carriage_returns", "KEY_ENTR 22\r\nKEY_A 4\r\n", "Line 1. Unknown entry (KEY_ENTR 22)\n"},
    // What the loader passes over without a word.
    {"unknown_key_on_expander_line", "XIO1 23/0x20/MCP23008\nKEY_ENTR XIO1:0\nKEY_ENTER XIO1:1\n",
     "Line 2. Unknown key (KEY_ENTR XIO1:0)\n"},
    {"unknown_chip_type", "XIO1 23/0x20/MCP2317A\nKEY_A XIO1:0\n",
     "Line 1. Unknown chip type (XIO1 23/0x20/MCP2317A)\n"},
    {"no_chip_type", "XIO1 23/0x20\n", "Line 1. Unknown chip type (XIO1 23/0x20)\n"},
    {"definition_without_address", "XIO1 23\n", "Line 1. Bad expander definition (XIO1 23)\n"},
    // Mistakes between lines.
    {"expander_name_twice", "XIO1 23/0x20/MCP23017A\nKEY_A 17\nXIO1 24/0x21/MCP23008\n",
     "Line 3. Expander name used twice, first on line 1 (XIO1 24/0x21/MCP23008)\n"},
    {"gpio_pin_two_keys", "KEY_A 17\nKEY_B 4\nKEY_A 17\nKEY_C 17\n",
     "Line 4. GPIO 17 used twice with different keys, first on line 1 (KEY_C 17)\n"},
    {"expander_pin_two_keys", "XIO1 23/0x20/MCP23008\nKEY_A XIO1:3\nKEY_B XIO1:3\nKEY_B XIO1:4\n",
     "Line 3. XIO1:3 used twice with different keys, first on line 2 (KEY_B XIO1:3)\n"},
    {"key_on_interrupt_line_after", "XIO1 23/0x20/MCP23008\nKEY_A 23\n",
     "Line 2. Key on the interrupt line of XIO1 (KEY_A 23)\n"},
    {"key_on_interrupt_line_before", "KEY_A 23\nKEY_B 4\nKEY_Q 5 x\nXIO1 23/0x20/MCP23008\nKEY_ENTR 6\n",
     "Line 1. Key on the interrupt line of XIO1 (KEY_A 23)\nLine 5. Unknown entry (KEY_ENTR 6)\n"},
    {"i2c_pins_with_expanders", "KEY_A 3\nKEY_B 2\nXIO1 23/0x20/MCP23008\n",
     "Line 1. GPIO 3 carries the expanders' I2C bus (KEY_A 3)\n"
     "Line 2. GPIO 2 carries the expanders' I2C bus (KEY_B 2)\n"},
    {"i2c_pin_as_interrupt_line", "XIO1 2/0x20/MCP23008\n",
     "Line 1. GPIO 2 carries the expanders' I2C bus (XIO1 2/0x20/MCP23008)\n"},
    {"i2c_pins_without_expanders", "KEY_A 2\nKEY_B 3\n", ""},
    // Long presses and the hotkey.
    {"long_press_and_hotkey_correct",
     "KEY_A 17\nLONG KEY_POWER 17 3000\nHOTKEY 5\nKEY_MENU 5\nHOTKEY KEY_ESC 22\nKEY_B 22\n", ""},
    {"long_press_time_out_of_range", "KEY_A 17\nLONG KEY_POWER 17 199\nKEY_B 4\nLONG KEY_POWER 4 30001\n",
     "Line 2. Long press not within 200 to 30000 ms (LONG KEY_POWER 17 199)\n"
     "Line 4. Long press not within 200 to 30000 ms (LONG KEY_POWER 4 30001)\n"},
    {"two_hotkeys", "KEY_A 17\nKEY_B 4\nHOTKEY 17\nHOTKEY 4\nHOTKEY 17\n",
     "Line 4. Second hotkey, first on line 3 (HOTKEY 4)\nLine 5. Second hotkey, first on line 3 (HOTKEY 17)\n"},
    {"rules_for_buttons_without_keys",
     "KEY_A 17\nLONG KEY_POWER 4 3000\nHOTKEY 5\nXIO1 23/0x20/MCP23008\nKEY_B XIO1:1\nHOTKEY KEY_ESC XIO1:2\n",
     "Line 2. No key line for GPIO 4 (LONG KEY_POWER 4 3000)\nLine 3. No key line for GPIO 5 (HOTKEY 5)\n"
     "Line 6. No key line for XIO1:2 (HOTKEY KEY_ESC XIO1:2)\n"},
    {"hotkey_key_for_the_hotkey", "KEY_A 17\nHOTKEY KEY_ESC 17\nHOTKEY 17\n",
     "Line 2. Hotkey key for the hotkey itself (HOTKEY KEY_ESC 17)\n"},
    {"two_long_presses", "XIO1 23/0x20/MCP23008\nKEY_A XIO1:1\nLONG KEY_POWER XIO1:1 3000\nLONG KEY_ESC XIO1:1 500\n",
     "Line 4. XIO1:1 given two long presses, first on line 3 (LONG KEY_ESC XIO1:1 500)\n"},
    {"more_than_eight_expanders", eight_expanders + "XIO9 25/0x25/MCP23008\nXIO10 25/0x26/MCP23008\n",
     "Line 9. More than 8 expanders (XIO9 25/0x25/MCP23008)\n"
     "Line 10. More than 8 expanders (XIO10 25/0x26/MCP23008)\n"},
};

// GoogleTest finds this overload through the namespace of check_case and uses it when it prints a
// parameter. Without it a row would be shown as the raw bytes of the struct.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

// Serves both the parameterised test and the plain one for the sample file. GetParam() has a value
// only in the former, so nothing in SetUp or TearDown may call it.
class ConfigCheck : public testing::TestWithParam<check_case> {
protected:
    // The key map is global state, so it is emptied before each test. mkstemp() writes the chosen
    // name into its argument, hence the writable array; it also creates the file, which reserves
    // the name. The descriptor is closed at once because the tests go on by path.
    void SetUp() override {
        reset_store();
        char path[] = "/tmp/morvex-check-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
    }
    void TearDown() override { unlink(path_.c_str()); }

    std::string path_;
};

TEST_P(ConfigCheck, NamesEachLineWithTheMistake) {
    const check_case &c = GetParam();
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.text.c_str(), f);
    fclose(f);
    // Start values that no passing run can leave behind: a row without complaints expects 0, not
    // -1.
    int count = -1;
    bool loaded = false;
    const child_result out = capture_output([&] {
        confcheck_start();
        loaded = load_config(path_.c_str());
        count = confcheck_finish();
    });
    // A mistake in a line does not make the load fail; the file counts as loaded even when each of
    // its lines is refused.
    EXPECT_TRUE(loaded);
    // Compared as a whole, so a surplus complaint, a wrong order or a doubled line fails as well
    // as a lacking one.
    EXPECT_EQ(out.out, "Config file is " + path_ + "\n" + c.complaints);
    EXPECT_EQ(out.err, "");
    // The expected count comes from the text itself. For key_on_interrupt_line_before the two
    // complaints hold two line ends, so confcheck_finish() has to return 2.
    int lines = 0;
    for (char ch : c.complaints) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(count, lines);
}

// The key map the package installs as /etc/morvex.conf passes the check.
TEST_F(ConfigCheck, TheSampleFileHasNoComplaint) {
    int count = -1;
    const child_result out = capture_output([&] {
        confcheck_start();
        load_config(MORVEX_EXAMPLE_CONF);
        count = confcheck_finish();
    });
    // The head line shows that the sample file was really opened; a count of 0 alone would not
    // tell that from a file not found.
    EXPECT_EQ(out.out, std::string("Config file is ") + MORVEX_EXAMPLE_CONF + "\n");
    EXPECT_EQ(count, 0);
}

// Turns each row into a test of its own, for instance
// Files/ConfigCheck.NamesEachLineWithTheMistake/blank_line, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Files, ConfigCheck, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<check_case> &i) { return std::string(i.param.name); });

// The check loads what the daemon loads: the same key map, and no complaint survives into
// the daemon's next load, which prints the loader's messages as it always did.
TEST(ConfigCheckThenDaemon, SameMapAndTheDaemonsMessages) {
    reset_store();
    char path[] = "/tmp/morvex-check-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "KEY_A 17\nKEY_ENTR 22\nXIO1 23/0x20/MCP23008\nKEY_ENTR XIO1:0\nKEY_B XIO1:1\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const child_result checked = capture_output([&] {
        confcheck_start();
        load_config(path);
        confcheck_finish();
    });
    EXPECT_NE(checked.out.find("Line 4. Unknown key (KEY_ENTR XIO1:0)\n"), std::string::npos);
    // Taken before the reset below, which empties the map it describes.
    const std::string map_checked = describe_store();
    reset_store();
    const child_result loaded = capture_output([&] { load_config(path); });
    EXPECT_EQ(loaded.out, std::string("Config file is ") + path + "\nLine 2. Unknown entry (KEY_ENTR 22\n)\n");
    EXPECT_EQ(describe_store(), map_checked);
    // GPIO 17 with its key and GPIO 23 as interrupt line. The two KEY_ENTR lines leave nothing
    // behind.
    EXPECT_EQ(gpio_count, 2);
    EXPECT_EQ(xio_count, 1);
    unlink(path);
}

}  // namespace
