// SPDX-License-Identifier: MIT
// Loading the configuration file: the file choice, every line kind and its
// message, the key map it leaves, and the expander set-up bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "config.h"
#include "harness.h"
#include "iic.h"
#include "keymap.h"

namespace {

using strings = std::vector<std::string>;

// What init_config() prints on an empty key map. It is also the whole output when no file could be
// opened, as no "Config file is" line appears then.
const char summary_none[] = "Polling 0 GPIO pin(s).\nFound 0 I/O expander(s).\nReady.\n";

// Asks for existence, not for readability. The test of the file choice expects the system file to
// be absent and is skipped when this returns true.
bool system_file_exists() { return access("/etc/morvex.conf", F_OK) == 0; }

// One file, the line messages it gives and the key map it leaves.
struct line_case {
    // Shown through SCOPED_TRACE, so it may be a plain sentence.
    const char *name;
    std::string text;
    // The exact text. A quoted line keeps its "\n", which is why most messages read "...\n)\n"; a
    // quoted last line without line end gives ")\n" directly.
    std::string messages;
    // The text of describe_store(). In "poll=4,23 g4=46,30 g23=x0 X0=XIO1/1/0x20/9/0x04
    // X0p2=30,48", GPIO 4 carries two key codes in file order and GPIO 23 is the interrupt line of
    // expander 0. The number after the name is the kind: 1 for an MCP23008, 2 and 3 for ports A
    // and B of an MCP23017, 0 for an unknown type. The last number is the mask of pins with keys,
    // here bit 2.
    std::string store;
};

// Gives each test a HOME of its own, so that the per-user file is the one the loader finds first
// and the real one of whoever runs the tests is left alone. load() takes a text through the same
// path as the program does, from file choice to summary.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = getenv("HOME");
        had_home_ = old != nullptr;
        // Copied, because the setenv() below may invalidate the pointer that getenv() returned.
        if (had_home_) old_home_ = old;
        char dir[] = "/tmp/morvex-conf-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        setenv("HOME", home_.c_str(), 1);
        // Rows that loop inside one test call this again themselves; here it covers tests that
        // load once.
        fresh();
    }

    // The file goes first, since rmdir() removes a directory only when it is empty. A test that
    // creates anything else below HOME has to remove it before it ends. HOME is restored here, so
    // tests may change or unset it freely.
    void TearDown() override {
        unlink(conf_path().c_str());
        rmdir(home_.c_str());
        if (had_home_) {
            setenv("HOME", old_home_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

    // Store and bus as at start-up: an MCP23017 at 0x20 and an MCP23008 at
    // 0x21, as at power-on, every button released.
    static void fresh() {
        // Called before each row of a table, since keys, expanders and bus traffic would otherwise
        // add up from row to row. Tests that compare the bus log count on it starting empty here.
        reset_store();
        fake_bus::add_chip(0x20);
        // No chip is added at any other address. The test of a failed set-up relies on that when
        // it uses 0x27.
        fake_bus::add_chip(0x21, vb::ChipType::mcp23008);
    }

    std::string conf_path() const { return home_ + "/.morvex.conf"; }

    // Writes the text as the per-user file, runs init_config() and returns what it printed. Mode
    // "w" cuts off what an earlier row wrote, so it can be called repeatedly within one test.
    child_result load(const std::string &text) {
        FILE *f = fopen(conf_path().c_str(), "w");
        // EXPECT and a plain if, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        // init_config() has to return 0 even for files with refused lines or a failed expander
        // set-up; -1 makes sure that the value comes from the call.
        int result = -1;
        auto out = capture_output([&] { result = init_config(); });
        EXPECT_EQ(result, 0);
        return out;
    }

    // The line messages: what comes after "Config file is" and before the
    // set-up and summary output.
    std::string messages(const std::string &out) const {
        const std::string head = "Config file is " + conf_path() + "\n";
        EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
        size_t end = head.size();
        while (end < out.size()) {
            bool stop = false;
            // An expander of a known type begins its set-up output with "Configuring", one of an
            // unknown type directly with "Wrote"; without expanders the summary's "Polling" comes
            // first. The words are compared at the start of a line, so a message that quotes one
            // of them further in does not end the search.
            for (const char *p : {"Configuring ", "Wrote ", "Read ", "Polling "}) {
                stop = stop || out.compare(end, std::strlen(p), p) == 0;
            }
            if (stop) break;
            const size_t nl = out.find('\n', end);
            // Text without a final line end counts to the end of the output, which also ends the
            // loop.
            end = nl == std::string::npos ? out.size() : nl + 1;
        }
        return out.substr(head.size(), end - head.size());
    }

    // Runs a table of rows, each from a fresh store. Messages and key map are both compared,
    // because a refused line has to give its message and also leave no trace in the map. EXPECT
    // lets the remaining rows run after a failure.
    void check(const std::vector<line_case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            fresh();
            const auto out = load(c.text);
            EXPECT_EQ(messages(out.out), c.messages);
            EXPECT_EQ(describe_store(), c.store);
            EXPECT_EQ(out.err, "");
        }
    }

    std::string home_;
    std::string old_home_;
    // Tells an unset HOME from an empty one, so that TearDown can unset it again instead of
    // setting it to "".
    bool had_home_ = false;
};

// Follows one file through each stage: console output, bytes on the bus, key map and the state of
// the expander entries. The two expanders are the two ports of one chip at 0x20, each with an
// interrupt line of its own.
TEST_F(Config, SampleFileEndToEnd) {
    const auto out = load(
        "# joystick\n"
        "KEY_UP 4\n"
        "KEY_1 22\n"
        "KEY_5 22\n"
        "XIO1 23/0x20/MCP23017A\n"
        "XIO2 24/0x20/MCP23017B\n"
        "KEY_ENTER XIO1:0\n"
        "KEY_ESC XIO2:7\n");
    // The set-up of each port reads its registers back. In the row for port B the third byte, 80,
    // is the interrupt enable for pin 7, the one pin with a key there; for port A it is 01 for pin
    // 0.
    const strings lines = {
        "Config file is " + conf_path(),
        "Configuring MCP23017 port A",
        "Wrote 1 bytes to device 20 on /dev/i2c-1",
        "Read 11 bytes from 20/00",
        "  ff  00  01  00  00  84  ff  01  ff  ff  00",  // the pull-ups raise INTA
        "Configuring MCP23017 port B",
        "Wrote 1 bytes to device 20 on /dev/i2c-1",
        "Read 11 bytes from 20/10",
        "  ff  00  80  00  00  84  ff  80  ff  ff  00",
        "Polling 4 GPIO pin(s).",
        "Found 2 I/O expander(s).",
        "Ready.",
    };
    strings got;
    size_t pos = 0;
    while (pos < out.out.size()) {
        const size_t nl = out.out.find('\n', pos);
        // Each line of the output, the last included, has to end in a line end.
        ASSERT_NE(nl, std::string::npos) << "unterminated last line";
        got.push_back(out.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // ASSERT, because the loop below indexes both lists with one counter and would run past the
    // shorter one.
    ASSERT_EQ(got.size(), lines.size()) << out.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i], lines[i]) << "line " << i + 1;
    EXPECT_EQ(out.err, "");
    // Each port takes the same steps. With the chip in its power-on register layout, 0a 84
    // switches it to separate banks per port; after that 0a is an output latch, which 0a 00
    // clears. The block write then starts at 00 for port A and 10 for port B: ff makes the pins
    // inputs, 00 inverts none, 01 or 80 enables the interrupt for the pin with a key, and the
    // closing ff turns on the pull-ups. Last, the register address is set back and 11 bytes are
    // read.
    EXPECT_EQ(fake_bus::log(), (strings{
                                   "sel 20",
                                   "w 20: 0a 84",
                                   "sel 20",
                                   "w 20: 0a 00",
                                   "sel 20",
                                   "w 20: 00 ff 00 01 00 00 84 ff",
                                   "sel 20",
                                   "w 20: 00",
                                   "r 20: 11",
                                   "sel 20",
                                   "w 20: 0a 84",
                                   "sel 20",
                                   "w 20: 0a 00",
                                   "sel 20",
                                   "w 20: 10 ff 00 80 00 00 84 ff",
                                   "sel 20",
                                   "w 20: 10",
                                   "r 20: 11",
                               }));
    EXPECT_EQ(describe_store(),
              "poll=4,22,23,24 g4=103 g22=2,6 g23=x0 g24=x1 X0=XIO1/2/0x20/9/0x01 X0p0=28 "
              "X1=XIO2/3/0x20/25/0x80 X1p7=1");
    // Two pins with keys, 4 and 22, plus the two interrupt lines.
    EXPECT_EQ(gpios_used(), 4);
    EXPECT_EQ(is_xio(23), 1);
    EXPECT_EQ(is_xio(22), 0);
    // With the pull-ups on, a released button reads as 1, so the eight released pins give 0xFF as
    // the state that later changes are compared with.
    EXPECT_EQ(xio_devs[0].previous, 0xFF);
    EXPECT_EQ(xio_devs[0].cursor, nullptr);
}

TEST_F(Config, TheExampleLoadsWithoutComplaint) {
    // The example is copied into the per-user file by load(), so it takes the same way as any
    // user's file.
    FILE *f = fopen(MORVEX_EXAMPLE_CONF, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
    fclose(f);
    const auto out = load(text);
    EXPECT_EQ(messages(out.out), "");
    EXPECT_EQ(out.err, "");
    // The pulls listed for 23 and 24 show that a PULL line without pins covers interrupt lines
    // too.
    EXPECT_EQ(describe_store(),
              "poll=4,17,22,23,24,27 g4=103 g17=108 g22=106 g23=x0 g24=x1 g27=105 "
              "X0=XIO1/2/0x20/9/0x03 X0p0=28 X0p1=57 X1=XIO2/3/0x20/25/0x80 X1p7=1 "
              "pull4=up pull17=up pull22=up pull23=up pull24=up pull27=up");
}

// The example offers the debounce lines commented out, one line each; taken
// in, each loads without complaint and sets what its comment says.
TEST_F(Config, TheExamplesDebounceLinesLoadWhenTakenIn) {
    FILE *f = fopen(MORVEX_EXAMPLE_CONF, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    // Counts the debounce lines found, since a load of an example that lost one of them could
    // still go through without a message.
    int offered = 0;
    char buf[256];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        const std::string line = buf;
        // The "#" stands directly before the word and a blank follows it, so an ordinary comment
        // that mentions LATENCY after "# " is not picked up.
        for (const char *word : {"#LATENCY ", "#LOCKOUT ", "#CONFIRM "}) {
            // Searching backwards from position 0 can match at the start of the line and nowhere
            // else, which makes this a test for a prefix.
            if (line.rfind(word, 0) != 0) continue;
            ++offered;
            // Drops the "#" and keeps the line end. Only these three kinds of line go into the
            // text, so no other entry of the example takes part.
            text += line.substr(1);
        }
    }
    fclose(f);
    EXPECT_EQ(offered, 3);
    const auto out = load(text);
    EXPECT_EQ(messages(out.out), "");
    EXPECT_EQ(latency_config.low, 1);
    // LATENCY LOW alone would give a lock-out of 8 and a confirm of 0, as the rows of
    // DebounceLines show. Here the example's own LOCKOUT and CONFIRM lines have to give the
    // default values.
    EXPECT_EQ(latency_config.lockout_ms, default_lockout_ms);
    EXPECT_EQ(latency_config.confirm_us, default_confirm_us);
}

// The example's long press and hotkey, commented out there, load as they say once taken in.
TEST_F(Config, TheExamplesLongPressAndHotkeyLoad) {
    FILE *f = fopen(MORVEX_EXAMPLE_CONF, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    // Turns true at the heading of the section and stays true. Entries that the example comments
    // out above it, the debounce lines for instance, therefore remain comments.
    bool section = false;
    char buf[256];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        const std::string line = buf;
        section = section || line.find("--- Long presses and the hotkey") != std::string::npos;
        // An entry has its "#" directly before a capital letter, while prose has a blank after it.
        // The cast is needed because isupper() is undefined for negative values, which a plain
        // char can have for bytes above 127.
        const bool entry = line.size() > 1 && line[0] == '#' && std::isupper(static_cast<unsigned char>(line[1]));
        // Unlike the debounce test, this keeps the other lines as they are: the long press and
        // hotkey rules refer to key lines that have to be loaded with them.
        text += section && entry ? line.substr(1) : line;
    }
    fclose(f);
    const auto out = load(text);
    EXPECT_EQ(messages(out.out), "");
    EXPECT_EQ(out.err, "");
    const std::string store = describe_store();
    // The blanks on both sides make it a whole entry, so neither a longer pin number nor a second
    // code on the pin would match.
    EXPECT_NE(store.find(" g6=139 "), std::string::npos) << store;
    EXPECT_NE(store.find(" g26=88 "), std::string::npos) << store;
    // In these rules buttons have one numbering: GPIO pins keep their number, and an expander pin
    // is 32 + 8 * expander index + pin. So hot32 is pin 0 of the first expander and hot47 is 32 +
    // 8 + 7, pin 7 of the second.
    EXPECT_NE(store.find(" long26=116/3000 hot32=59 hot47=60 hotkey=6 rules"), std::string::npos) << store;
}

// The codes the devices are built from: every key of every pin, each once,
// and never the code 0 of an expander link.
TEST_F(Config, ConfiguredKeysAreTheKeysOfGpioAndExpanderPins) {
    fresh();
    // BTN_RIGHT is on two pins and GPIO 4 has two keys, so both merging and collecting are
    // exercised. GPIO 23 becomes an expander link, which must not appear in the result.
    const auto out = load(
        "KEY_A 4\nBTN_START 4\nBTN_RIGHT 5\nBTN_RIGHT 6\n"
        "XIO1 23/0x20/MCP23017A\nBTN_DPAD_UP XIO1:2\nKEY_ENTER XIO1:7\n");
    EXPECT_EQ(out.err, "");
    // Ascending and without duplicates: KEY_ENTER, KEY_A, BTN_RIGHT, BTN_START, BTN_DPAD_UP.
    EXPECT_EQ(configured_codes(), (std::vector<int>{28, 30, 273, 315, 544}));
}

TEST_F(Config, EmptyFile) {
    // An empty file is a valid key map: it is named as the file in use and gives no complaint.
    const auto out = load("");
    EXPECT_EQ(out.out, "Config file is " + conf_path() + "\n" + summary_none);
    EXPECT_EQ(out.err, "");
    // Without an expander definition the I2C bus is not touched at all.
    EXPECT_TRUE(fake_bus::log().empty());
}

const std::string def1 = "XIO1 23/0x20/MCP23008\n";

// One row for each decision the loader makes on a line. Lines are handled from top to bottom, so a
// key on an expander that is defined further down is refused, while the definition itself still
// loads.
TEST_F(Config, LinesAndOutcomes) {
    // Some mistakes pass in silence here: an unknown key on an expander pin, a definition without
    // address, an unknown type word. Type words are compared over the length of the known name, so
    // "MCP23017BB" is port B, but "MCP23017" names no port and gives kind 0. Addresses may be
    // decimal, octal or hexadecimal: 32, 040 and 0x20 are the same. With two equal names a key
    // goes to the first expander.
    const std::vector<line_case> cases = {
        {"row 0 is no key name", "KEY_RESERVED 4\n", "Line 1. Unknown entry (KEY_RESERVED 4\n)\n", "poll="},
        {"the terminator is no key name", "LAST 4\n", "Line 1. Unknown entry (LAST 4\n)\n", "poll="},
        {"names are case-sensitive", "key_a 4\n", "Line 1. Unknown entry (key_a 4\n)\n", "poll="},
        {"leading blanks before a key line", "  KEY_A 4\n", "", "poll=4 g4=30"},
        {"leading blanks before a definition", "  XIO1 23/0x20/MCP23008\n",
         "Line 1. Unknown entry (  XIO1 23/0x20/MCP23008\n)\n", "poll="},
        {"the rest of a key line is ignored", "KEY_A 4 # fire\n", "", "poll=4 g4=30"},
        {"one word", "KEY_A\n", "Line 1. Bad entry (KEY_A\n)\n", "poll="},
        {"no colon", def1 + "KEY_A XIO1\n", "Line 2. Bad entry (KEY_A XIO1\n)\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"no pin after the colon", def1 + "KEY_A XIO1:\n", "Line 2. Bad entry (KEY_A XIO1:\n)\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"unknown expander", def1 + "KEY_A XIO9:1\n", "Line 2. No such expander: XIO9\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"no expander defined yet", "KEY_A XIO1:1\n" + def1, "Line 1. No such expander: XIO1\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"a blank before the colon", def1 + "KEY_A XIO1 :1\n", "Line 2. No such expander: XIO1 \n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"definition without address", "XIO1 23\n", "", "poll="},
        {"decimal address", "XIO1 23/32/MCP23008\n", "", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"octal address", "XIO1 23/040/MCP23008\n", "", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"hexadecimal expander pin", def1 + "KEY_A XIO1:0x7\n", "", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x80 X0p7=30"},
        {"unknown type word", "XIO1 23/0x20/MCP23017\n", "", "poll=23 g23=x0 X0=XIO1/0/0x20/0/0x00"},
        {"type words are compared over their length", "XIO1 23/0x20/MCP23008X\nXIO2 24/0x21/MCP23017BB\n", "",
         "poll=23,24 g23=x0 g24=x1 X0=XIO1/1/0x20/9/0x00 X1=XIO2/3/0x21/25/0x00"},
        {"a blank and a line end", " \n", "Line 1. Too few arguments ( \n)\n", "poll="},
        {"only a line end", "\n", "", "poll="},
        {"comments and blank lines are counted", "# pad\n\nKEY_A 4\nbogus 4\n", "Line 4. Unknown entry (bogus 4\n)\n",
         "poll=4 g4=30"},
        {"last line without line end", "bogus 4", "Line 1. Unknown entry (bogus 4)\n", "poll="},
        {"unknown key name on an expander pin", def1 + "KEY_NONE XIO1:3\n", "", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"keys of one pin keep their order", def1 + "KEY_A XIO1:2\nKEY_B XIO1:2\nKEY_C 4\nKEY_A 4\n", "",
         "poll=4,23 g4=46,30 g23=x0 X0=XIO1/1/0x20/9/0x04 X0p2=30,48"},
        {"two definitions on one interrupt line", "XIO1 23/0x20/MCP23017A\nXIO2 23/0x20/MCP23017B\n", "",
         "poll=23 g23=x0,x1 X0=XIO1/2/0x20/9/0x00 X1=XIO2/3/0x20/25/0x00"},
        {"a key line first makes a key pin", "KEY_A 5\nXIO1 5/0x20/MCP23008\n", "",
         "poll=5 g5=30,x0 X0=XIO1/1/0x20/9/0x00"},
        {"the first of two equal names is used", def1 + "XIO1 24/0x21/MCP23008\nKEY_A XIO1:0\n", "",
         "poll=23,24 g23=x0 g24=x1 X0=XIO1/1/0x20/9/0x01 X0p0=30 X1=XIO1/1/0x21/9/0x00"},
    };
    check(cases);
}

// How lines are read: one line whatever its length, never two, and a "\r\n" end as a line end.
TEST_F(Config, LinesAsWritten) {
    // `n` characters: the entry, blanks, and `tail` at the end.
    auto sized = [](const std::string &entry, size_t n, const std::string &tail) {
        // For sized("KEY_B 5", 200, "junk 7") this is 7 characters, 187 blanks and 6 characters.
        // `n` must be at least the length of entry and tail together, as the subtraction is
        // unsigned and would wrap round.
        return entry + std::string(n - entry.size() - tail.size(), ' ') + tail;
    };
    // This message quotes just the beginning of the line, followed by "...", and holds no line end
    // inside the brackets.
    const std::string too_long = "Line 1. Longer than 127 characters (KEY_B 5                         ...)\n";
    // The limit of 127 does not count the line end, whether "\n" or "\r\n". The tails are chosen
    // to be noticed: if the rest of a long line were read as a line of its own, "KEY_A 17" would
    // add GPIO 17 to the map and "junk 7" would give a message. The "bogus 1" after it shows that
    // a long line still counts as one line in the numbering.
    const std::vector<line_case> cases = {
        {"127 characters are one line", sized("KEY_A 4", 127, "") + "\n", "", "poll=4 g4=30"},
        {"127 characters and CRLF", sized("KEY_A 4", 127, "") + "\r\n" + "bogus 1\r\n",
         "Line 2. Unknown entry (bogus 1\n)\n", "poll=4 g4=30"},
        {"126 characters and CRLF", sized("KEY_A 4", 126, "") + "\r\nKEY_B 5\r\n", "", "poll=4,5 g4=30 g5=48"},
        {"127 characters as the last line", sized("KEY_A 4", 127, ""), "", "poll=4 g4=30"},
        {"128 characters are refused whole", sized("KEY_B 5", 128, "") + "\nbogus 1\n",
         too_long + "Line 2. Unknown entry (bogus 1\n)\n", "poll="},
        {"the rest of a 200-character line is no line", sized("KEY_B 5", 200, "junk 7") + "\nbogus 1\n",
         too_long + "Line 2. Unknown entry (bogus 1\n)\n", "poll="},
        {"a long last line without line end", sized("KEY_B 5", 300, "KEY_A 17"), too_long, "poll="},
        {"a long line with CRLF", sized("KEY_B 5", 128, "") + "\r\nKEY_A 4\r\n", too_long, "poll=4 g4=30"},
        {"a long comment passes as a comment", sized("# pad", 135, "KEY_A 17") + "\nbogus 1\n",
         "Line 2. Unknown entry (bogus 1\n)\n", "poll="},
        {"CRLF on every kind of line",
         "# pad\r\n\r\nKEY_A 4\r\n" + def1.substr(0, def1.size() - 1) + "\r\nKEY_B XIO1:1\r\nPULL UP\r\nINVERT 4\r\n",
         "", "poll=4,23 g4=30 g23=x0 X0=XIO1/1/0x20/9/0x02 X0p1=48 pull4=up inv4 pull23=up"},
        {"a blank line of CRLF is no line of blanks", "\r\n", "", "poll="},
        {"a message shows the line end as written on a plain line", "KEY_A\r\nbogus 4\r\n",
         "Line 1. Bad entry (KEY_A\n)\nLine 2. Unknown entry (bogus 4\n)\n", "poll="},
        {"a carriage return inside a line is a blank", "KEY_A\r4\n", "", "poll=4 g4=30"},
    };
    check(cases);
}

// The debounce lines: what they leave in latency_config, and what they refuse.
TEST_F(Config, DebounceLines) {
    // A table type of its own, because these lines end up in latency_config, which the text of the
    // store does not show.
    struct row {
        const char *name;
        std::string text;
        std::string messages;
        // Low latency flag, lock-out in ms and confirm in µs, in that order.
        latency_choice want;
    };
    // The values without any debounce line. A refused line has to leave exactly these, so the rows
    // with a bad entry expect them too.
    const latency_choice plain = {0, default_lockout_ms, default_confirm_us};
    // A LOCKOUT line that is taken drops the confirm to 0 unless a CONFIRM line gives one:
    // "LOCKOUT 5" then "LOCKOUT 9" ends as {0, 9, 0}. LATENCY LOW alone likewise gives 8 and 0.
    // The order of the lines does not matter, as the row with CONFIRM first shows. A number has to
    // be the whole word, so "8ms" is refused and not read as 8.
    const std::vector<row> rows = {
        {"no line: the default debounce", "KEY_A 4\n", "", plain},
        {"low latency", "LATENCY LOW\n", "", {1, 8, 0}},
        {"a comment may follow", "LATENCY LOW # games\n", "", {1, 8, 0}},
        {"lock-out and confirm, in any order", "CONFIRM 250\nLOCKOUT 12\nLATENCY LOW\n", "", {1, 12, 250}},
        {"bounds taken", "LOCKOUT 1\nCONFIRM 2000\n", "", {0, 1, 2000}},
        {"the last of two lines counts", "LOCKOUT 5\nLOCKOUT 9\n", "", {0, 9, 0}},
        {"another word than LOW", "LATENCY low\n", "Line 1. Bad entry (LATENCY low\n)\n", plain},
        {"LATENCY alone", "LATENCY\n", "Line 1. Bad entry (LATENCY\n)\n", plain},
        {"lock-out of 0", "LOCKOUT 0\n", "Line 1. Bad entry (LOCKOUT 0\n)\n", plain},
        {"lock-out past 100 ms", "LOCKOUT 101\n", "Line 1. Bad entry (LOCKOUT 101\n)\n", plain},
        {"confirm past 2 ms", "CONFIRM 2001\n", "Line 1. Bad entry (CONFIRM 2001\n)\n", plain},
        {"a negative confirm", "CONFIRM -1\n", "Line 1. Bad entry (CONFIRM -1\n)\n", plain},
        {"a unit after the number", "LOCKOUT 8ms\n", "Line 1. Bad entry (LOCKOUT 8ms\n)\n", plain},
        {"no number", "CONFIRM\n", "Line 1. Bad entry (CONFIRM\n)\n", plain},
        {"a huge number", "LOCKOUT 99999999999999999999\n", "Line 1. Bad entry (LOCKOUT 99999999999999999999\n)\n",
         plain},
        {"case counts, as for key names", "lockout 8\n", "Line 1. Unknown entry (lockout 8\n)\n", plain},
        {"key lines around them still load", "KEY_A 4\nLATENCY LOW\nKEY_B 5\n", "", {1, 8, 0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        // 99 and 999 occur in none of the expected results, so a value left over from before the
        // load would show in any row.
        latency_config = {1, 99, 999};  // what an earlier load left: a load starts from the default
        const auto out = load(r.text);
        EXPECT_EQ(messages(out.out), r.messages);
        EXPECT_EQ(latency_config.low, r.want.low);
        EXPECT_EQ(latency_config.lockout_ms, r.want.lockout_ms);
        EXPECT_EQ(latency_config.confirm_us, r.want.confirm_us);
    }
}

// PULL and INVERT lines: what they ask of which pins, and the lines refused whole.
TEST_F(Config, PinOptionLines) {
    const std::string pins = "KEY_A 4\nKEY_B 17\nKEY_C 22\n";
    // A PULL line without pins sets the default for polled pins and interrupt lines, and a line
    // naming a pin overrides it wherever it stands. A line is checked completely before it takes
    // effect: in "PULL UP 17 32" the 32 is out of range, so 17 gets no pull either. INVERT looks
    // its expander up at once and so has to follow the definition. "XIO1:3 XIO1:0x5" gives the
    // bits 0x08 and 0x20, together 0x28, although pin 5 has no key.
    const std::vector<line_case> cases = {
        {"no option line leaves every pull as it is", pins, "", "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"PULL UP for every polled pin and interrupt line", pins + def1 + "PULL UP\n", "",
         "poll=4,17,22,23 g4=30 g17=48 g22=46 g23=x0 X0=XIO1/1/0x20/9/0x00 pull4=up pull17=up pull22=up pull23=up"},
        {"a pin's own line wins over the one for all, either order", "PULL NONE 17\n" + pins + "PULL UP\nPULL DOWN 4\n",
         "", "poll=4,17,22 g4=30 g17=48 g22=46 pull4=down pull17=none pull22=up"},
        {"a list of pins, a comment after it", pins + "PULL UP 17 22   # the joystick\n", "",
         "poll=4,17,22 g4=30 g17=48 g22=46 pull17=up pull22=up"},
        {"a later line for a pin replaces the earlier", pins + "PULL UP 17\nPULL DOWN 17\n", "",
         "poll=4,17,22 g4=30 g17=48 g22=46 pull17=down"},
        {"a pin without keys is not polled and gets no pull", pins + "PULL UP 5\n", "",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"leading blanks", pins + "  PULL UP 4\n", "", "poll=4,17,22 g4=30 g17=48 g22=46 pull4=up"},
        {"no pull named", pins + "PULL\n", "Line 4. Bad entry (PULL\n)\n", "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"names are upper case", pins + "PULL up\n", "Line 4. Bad entry (PULL up\n)\n",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"a pin out of range refuses the whole line", pins + "PULL UP 17 32\n", "Line 4. Bad entry (PULL UP 17 32\n)\n",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"a pin that is no number", pins + "PULL UP 17x\n", "Line 4. Bad entry (PULL UP 17x\n)\n",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"PULL with a number goes no further than the option", pins + "PULL 17\n", "Line 4. Bad entry (PULL 17\n)\n",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"INVERT GPIO pins", pins + "INVERT 4 22\n", "", "poll=4,17,22 g4=30 g17=48 g22=46 inv4 inv22"},
        {"INVERT an expander pin", def1 + "KEY_A XIO1:3\nINVERT XIO1:3 XIO1:0x5\n", "",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x08 X0p3=30 X0-ipol=0x28"},
        {"INVERT names an expander not defined", "INVERT XIO1:3\n" + def1, "Line 1. No such expander: XIO1\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"INVERT without pins", pins + "INVERT\n", "Line 4. Bad entry (INVERT\n)\n",
         "poll=4,17,22 g4=30 g17=48 g22=46"},
        {"INVERT of an expander pin out of range", def1 + "INVERT XIO1:8 4\n",
         "Line 2. Bad entry (INVERT XIO1:8 4\n)\n", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
    };
    check(cases);
}

// LONG and HOTKEY lines: what they give which button, and the lines refused whole.
TEST_F(Config, LongPressAndHotkeyLines) {
    const std::string pins = "KEY_A 17\nKEY_B 4\n";
    // The map these two lines give by themselves. A refused rule has to leave exactly this,
    // without the word "rules" at the end.
    const std::string plain = "poll=4,17 g4=48 g17=30";
    // Buttons are numbered as in the rules of the example: XIO1:3 is 32 + 3 and appears as long35,
    // XIO1:0 as 32. Where a button gets a second long press or a second hotkey is named, the
    // loader keeps the first without a message. Hotkey keys for one button add up in file order
    // instead, as in hot22=1,59. A rule for a button without a key line is kept too, but does not
    // make its pin polled.
    const std::vector<line_case> cases = {
        {"a long press on a GPIO pin", pins + "LONG KEY_POWER 17 3000\n", "", plain + " long17=116/3000 rules"},
        {"a long press on an expander pin", def1 + "KEY_A XIO1:3\nLONG KEY_POWER XIO1:3 1000   # off\n", "",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x08 X0p3=30 long35=116/1000 rules"},
        {"the shortest and longest times", pins + "LONG KEY_ESC 17 200\nLONG KEY_ESC 4 30000\n", "",
         plain + " long4=1/30000 long17=1/200 rules"},
        {"too short a time", pins + "LONG KEY_ESC 17 199\n", "Line 3. Bad entry (LONG KEY_ESC 17 199\n)\n", plain},
        {"too long a time", pins + "LONG KEY_ESC 17 30001\n", "Line 3. Bad entry (LONG KEY_ESC 17 30001\n)\n", plain},
        {"a time that is no number", pins + "LONG KEY_ESC 17 3s\n", "Line 3. Bad entry (LONG KEY_ESC 17 3s\n)\n",
         plain},
        {"no such key", pins + "LONG KEY_POWR 17 3000\n", "Line 3. Bad entry (LONG KEY_POWR 17 3000\n)\n", plain},
        {"no time", pins + "LONG KEY_POWER 17\n", "Line 3. Bad entry (LONG KEY_POWER 17\n)\n", plain},
        {"a GPIO pin out of range", pins + "LONG KEY_POWER 32 3000\n", "Line 3. Bad entry (LONG KEY_POWER 32 3000\n)\n",
         plain},
        {"a second long press for a button: the first stands", pins + "LONG KEY_POWER 17 3000\nLONG KEY_ESC 17 500\n",
         "", plain + " long17=116/3000 rules"},
        {"the hotkey and hotkey keys", "KEY_MENU 5\nHOTKEY 5\nKEY_ENTER 22\nHOTKEY KEY_ESC 22\nHOTKEY KEY_F1 22 # m\n",
         "", "poll=5,22 g5=139 g22=28 hot22=1,59 hotkey=5 rules"},
        {"the hotkey on an expander pin", def1 + "KEY_A XIO1:0\nHOTKEY XIO1:0\nHOTKEY KEY_ESC 17\n", "",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x01 X0p0=30 hot17=1 hotkey=32 rules"},
        {"a second hotkey: the first stands", pins + "HOTKEY 4\nHOTKEY 17\n", "", plain + " hotkey=4 rules"},
        {"an expander not defined", "HOTKEY XIO2:1\n" + pins, "Line 1. No such expander: XIO2\n", plain},
        {"an expander pin out of range", def1 + "HOTKEY XIO1:8\n", "Line 2. Bad entry (HOTKEY XIO1:8\n)\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"a hotkey key that is no key", pins + "HOTKEY ESC 17\n", "Line 3. Bad entry (HOTKEY ESC 17\n)\n", plain},
        {"too many words", pins + "HOTKEY KEY_ESC 17 4\n", "Line 3. Bad entry (HOTKEY KEY_ESC 17 4\n)\n", plain},
        {"no button", pins + "HOTKEY\n", "Line 3. Bad entry (HOTKEY\n)\n", plain},
    };
    check(cases);
}

// Long-press and hotkey keys are declared like the buttons' own.
TEST_F(Config, LongPressAndHotkeyKeysAreConfigured) {
    // GPIO 4 is named as the hotkey before its key line; the order makes no difference here.
    load("KEY_A 17\nLONG BTN_MODE 17 1000\nHOTKEY 4\nKEY_B 4\nHOTKEY KEY_PROG1 17\n");
    // 316 comes from the long press and 148 from the hotkey rule. If they were absent from the
    // list, the device would be created without them and could not send them.
    EXPECT_EQ(configured_codes(), (std::vector<int>{30, 48, 148, 316}));
}

TEST_F(Config, InvertedExpanderPinsGetTheirIpolBits) {
    load("XIO1 23/0x21/MCP23008\nKEY_A XIO1:2\nKEY_B XIO1:5\nINVERT XIO1:5\n");
    // In the block write, 20 is the inversion mask with bit 5 for the inverted pin, and 24 the
    // interrupt mask with bits 2 and 5 for both pins that have keys. writes() leaves out the
    // selects and reads that log() shows.
    EXPECT_EQ(fake_bus::writes(), (strings{"21: 0a 84", "21: 0a 00", "21: 00 ff 20 24 00 00 84 ff", "21: 00"}));
}

// Entries that the key map cannot hold, and words longer than their buffers.
TEST_F(Config, EntriesOutsideTheLimitsAreReported) {
    // The numbers in the names of these strings are their lengths: "XIO_" and fifteen letters make
    // 19. The longest name taken is 31 characters, so the lengths 31 and 32 test the limit from
    // both sides.
    const std::string name19 = "XIO_ABCDEFGHIJKLMNO";
    const std::string name20 = name19 + "P";
    const std::string name30 = "XIO_" + std::string(26, 'L');
    const std::string name31 = "XIO_" + std::string(27, 'L');
    const std::string name32 = "XIO_" + std::string(28, 'L');
    // Two 21-character names that differ only in their last character.
    const std::string twin_q = name20 + "Q";
    const std::string twin_r = name20 + "R";
    // Nine definitions on one interrupt line, of which the map can hold eight.
    std::string nine;
    // The expected map therefore ends at x7. Expanders count from 0 and the names from 1, so XIO1
    // is X0 and XIO8 is X7.
    std::string nine_store = "poll=23 g23=x0,x1,x2,x3,x4,x5,x6,x7";
    for (int i = 1; i <= 9; ++i) nine += "XIO" + std::to_string(i) + " 23/0x20/MCP23008\n";
    for (int i = 1; i <= 8; ++i)
        nine_store += " X" + std::to_string(i - 1) + "=XIO" + std::to_string(i) + "/1/0x20/9/0x00";
    const std::string word32 = "KEY_" + std::string(28, 'A');
    const std::string word31 = "KEY_" + std::string(27, 'A');
    // If the first word were cut off after 31 characters, the remaining "12" would be taken for
    // the pin number. The line has to be refused as a whole instead.
    const std::string digits33 = "KEY_" + std::string(27, 'A') + "12";
    const std::string xio40 = "XIO" + std::string(37, 'C');
    const std::string xname32 = "XIO" + std::string(29, 'B');
    const std::string xname31 = "XIO" + std::string(28, 'B');
    // A known type name with 32 more characters. Since type words are compared over the length of
    // the known name, this is still an MCP23008, and the excess must not disturb the rest of the
    // entry.
    const std::string type40 = "MCP23008" + std::string(32, 'T');
    // The large numbers are 2^32 plus a valid value: 4294967300 would become 4 in a 32-bit int,
    // 4294967319 would become 23 and 0x100000001 would become 1, so the range has to be tested
    // before any narrowing. An unknown key on expander pin 8 stays silent because the key name is
    // judged before the pin. After the refused ninth expander, a key that uses its name gets "No
    // such expander".
    const std::vector<line_case> cases = {
        {"GPIO pin 32", "KEY_A 32\n", "Line 1. Bad entry (KEY_A 32\n)\n", "poll="},
        {"negative GPIO pin", "KEY_A -1\n", "Line 1. Bad entry (KEY_A -1\n)\n", "poll="},
        {"GPIO pin 31 is the last", "KEY_A 31\n", "", "poll=31 g31=30"},
        {"a GPIO pin that wraps into range as an int", "KEY_A 4294967300\n", "Line 1. Bad entry (KEY_A 4294967300\n)\n",
         "poll="},
        {"an interrupt line that wraps into range as an int", "XIO1 4294967319/0x20/MCP23008\n",
         "Line 1. Bad entry (XIO1 4294967319/0x20/MCP23008\n)\n", "poll="},
        {"an expander pin that wraps into range as an int", def1 + "KEY_A XIO1:0x100000001\n",
         "Line 2. Bad entry (KEY_A XIO1:0x100000001\n)\n", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"interrupt line 32", "XIO1 32/0x20/MCP23008\n", "Line 1. Bad entry (XIO1 32/0x20/MCP23008\n)\n", "poll="},
        {"negative interrupt line", "XIO1 -1/0x20/MCP23008\n", "Line 1. Bad entry (XIO1 -1/0x20/MCP23008\n)\n",
         "poll="},
        {"expander pin 8", def1 + "KEY_A XIO1:8\n", "Line 2. Bad entry (KEY_A XIO1:8\n)\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"negative expander pin", def1 + "KEY_A XIO1:-1\n", "Line 2. Bad entry (KEY_A XIO1:-1\n)\n",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"unknown key on expander pin 8 stays silent", def1 + "KEY_NONE XIO1:8\n", "",
         "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
        {"a ninth expander", nine + "KEY_A XIO9:0\n",
         "Line 9. Bad entry (XIO9 23/0x20/MCP23008\n)\nLine 10. No such expander: XIO9\n", nine_store},
        {"a definition without type word is of no kind", "XIO0 22/0x21/MCP23017B\nXIO1 23/0x20\n", "",
         "poll=22,23 g22=x0 g23=x1 X0=XIO0/3/0x21/25/0x00 X1=XIO1/0/0x20/0/0x00"},
        {"a 19-character name is found", name19 + " 23/0x20/MCP23008\nKEY_A " + name19 + ":1\n", "",
         "poll=23 g23=x0 X0=" + name19 + "/1/0x20/9/0x02 X0p1=30"},
        {"a 20-character name is found", name20 + " 23/0x20/MCP23008\nKEY_A " + name20 + ":1\n", "",
         "poll=23 g23=x0 X0=" + name20 + "/1/0x20/9/0x02 X0p1=30"},
        {"a 30-character name is found", name30 + " 24/0x21/MCP23017B\nKEY_A " + name30 + ":7\n", "",
         "poll=24 g24=x0 X0=" + name30 + "/3/0x21/25/0x80 X0p7=30"},
        {"a 31-character name is the longest", name31 + " 23/0x20/MCP23008\nKEY_A " + name31 + ":0\n", "",
         "poll=23 g23=x0 X0=" + name31 + "/1/0x20/9/0x01 X0p0=30"},
        {"a 32-character name is refused", name32 + " 23/0x20/MCP23008\nKEY_A " + name32 + ":0\n",
         "Line 1. Bad entry (" + name32 + " 23/0x20/MCP23008\n)\nLine 2. Bad entry (KEY_A " + name32 + ":0\n)\n",
         "poll="},
        {"names alike in their first 20 characters are two expanders",
         twin_q + " 23/0x20/MCP23008\n" + twin_r + " 24/0x21/MCP23008\nKEY_A " + twin_q + ":0\nKEY_B " + twin_r +
             ":1\nKEY_C " + name20 + ":2\nKEY_D " + name19 + "XQ:3\n",
         "Line 5. No such expander: " + name20 + "\nLine 6. No such expander: " + name19 + "XQ\n",
         "poll=23,24 g23=x0 g24=x1 X0=" + twin_q + "/1/0x20/9/0x01 X0p0=30 X1=" + twin_r + "/1/0x21/9/0x02 X1p1=48"},
        {"names are matched whole", name19 + " 23/0x20/MCP23008\nKEY_A " + name20 + ":1\nKEY_A XIO_ABCDEFGHIJKLMN:1\n",
         "Line 2. No such expander: " + name20 + "\nLine 3. No such expander: XIO_ABCDEFGHIJKLMN\n",
         "poll=23 g23=x0 X0=" + name19 + "/1/0x20/9/0x00"},
        {"a first word of 32 characters", word32 + " 4\n", "Line 1. Bad entry (" + word32 + " 4\n)\n", "poll="},
        {"a first word of 31 characters", word31 + " 4\n", "Line 1. Unknown entry (" + word31 + " 4\n)\n", "poll="},
        {"a long word ending in digits", digits33 + " 4\n", "Line 1. Bad entry (" + digits33 + " 4\n)\n", "poll="},
        {"a long expander name", xio40 + " 23/0x20/MCP23008\n",
         "Line 1. Bad entry (" + xio40 + " 23/0x20/MCP23008\n)\n", "poll="},
        {"an expander name of 32 characters on a key line", "KEY_A " + xname32 + ":1\n",
         "Line 1. Bad entry (KEY_A " + xname32 + ":1\n)\n", "poll="},
        {"an expander name of 31 characters on a key line", "KEY_A " + xname31 + ":1\n",
         "Line 1. No such expander: " + xname31 + "\n", "poll="},
        {"a long type word", "XIO1 23/0x20/" + type40 + "\n", "", "poll=23 g23=x0 X0=XIO1/1/0x20/9/0x00"},
    };
    check(cases);
}

// Compares the complete output and the bytes written for each kind of expander. The key lines
// differ between the rows so that the interrupt mask in the block write differs as well.
TEST_F(Config, ExpanderSetUpByKind) {
    struct row {
        const char *name;
        std::string text;
        std::string output;  // between "Config file is" and the summary
        // Writes alone, in order, each with the device address in front.
        strings writes;
    };
    // The two writes to 0a are made before the kind matters. The block write and its "Configuring"
    // line depend on a known type, so the PCF8574 row has neither, yet its registers are still
    // read back and printed. The mask in the block write is 24 for pins 2 and 5 and 08 for pin 3.
    const std::vector<row> rows = {
        {"MCP23008",
         "XIO1 23/0x21/MCP23008\nKEY_A XIO1:2\nKEY_B XIO1:5\n",
         "Configuring MCP23008\nWrote 1 bytes to device 21 on /dev/i2c-1\nRead 11 bytes from 21/00\n"
         "  ff  00  24  00  00  04  ff  24  ff  ff  00\n",  // IOCON bit 7 reads 0 on an MCP23008
         {"21: 0a 84", "21: 0a 00", "21: 00 ff 00 24 00 00 84 ff", "21: 00"}},
        {"a 30-character name",
         "XIO_30_CHARACTERS_IN_THIS_NAME 23/0x20/MCP23017A\nKEY_A XIO_30_CHARACTERS_IN_THIS_NAME:3\n",
         "Configuring MCP23017 port A\nWrote 1 bytes to device 20 on /dev/i2c-1\nRead 11 bytes from 20/00\n"
         "  ff  00  08  00  00  84  ff  08  ff  ff  00\n",  // the pull-ups raise INTA
         {"20: 0a 84", "20: 0a 00", "20: 00 ff 00 08 00 00 84 ff", "20: 00"}},
        {"no known kind",
         "XIO1 23/0x20/PCF8574\nKEY_A XIO1:0\n",
         "Wrote 1 bytes to device 20 on /dev/i2c-1\nRead 11 bytes from 20/00\n"
         "  ff  00  00  00  00  84  00  00  00  00  00\n",  // BANK 1 from the first write
         {"20: 0a 84", "20: 0a 00", "20: 00"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        const auto out = load(r.text);
        // The same summary fits each row, as each has one expander and no GPIO key: the one polled
        // pin is the interrupt line.
        EXPECT_EQ(out.out, "Config file is " + conf_path() + "\n" + r.output +
                               "Polling 1 GPIO pin(s).\nFound 1 I/O expander(s).\nReady.\n");
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(fake_bus::writes(), r.writes);
    }
}

TEST_F(Config, FailedSetUpIsReportedAndLoadingGoesOn) {
    // fresh() puts no chip at 0x27. The GPIO key on the last line shows that loading continues
    // past the expander.
    const std::string text = "XIO1 23/0x27/MCP23017B\nKEY_A XIO1:0\nKEY_B 4\n";
    // The output still has the "Configuring" line and the summary but no "Wrote" or "Read" line,
    // since neither transfer succeeded.
    const std::string stdout_text =
        "Config file is " + conf_path() +
        "\nConfiguring MCP23017 port B\nPolling 2 GPIO pin(s).\nFound 1 I/O expander(s).\nReady.\n";
    struct row {
        const char *name;
        // Run after fresh() and directly before the load, so that the fresh state does not undo
        // the fault.
        void (*fault)();
        std::string err;
    };
    // Builds the error output for the four bus accesses of one set-up: the two initial writes, the
    // block write, and the read with its address write. `select` is the message for choosing the
    // device, which is repeated before each access when that step fails too and is empty when it
    // succeeds.
    const auto per_call = [](const std::string &select, const std::string &e) {
        return select + "iic write data: " + e + "\niic init write 1\n: " + e + "\n" + select + "iic write data: " + e +
               "\niic init write 2\n: " + e + "\n" + select + "iic write data: " + e + "\n" + select +
               "Error writing to i2c: " + e + "\nError reading from i2c: " + e + "\n";
    };
    // With an open bus and no chip, choosing the address succeeds and the transfer fails. With a
    // descriptor of -1 choosing the address already fails, and so does each transfer after it.
    const row rows[] = {
        {"no chip at the address", [] {}, per_call("", "Remote I/O error")},
        {"bus never opened", [] { iic_fd = -1; },
         per_call("I2C address 27 connect: Bad file descriptor\n", "Bad file descriptor")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        r.fault();
        const auto out = load(text);
        EXPECT_EQ(out.out, stdout_text);
        EXPECT_EQ(out.err, r.err);
        // The key map is the same as with a working chip. Interrupt line and expander entry stay,
        // so the failure shows in the error output alone.
        EXPECT_EQ(describe_store(), "poll=4,23 g4=48 g23=x0 X0=XIO1/3/0x27/25/0x01 X0p0=30");
    }
}

// The per-user file is tried first and the system file second, and each failed attempt leaves one
// line in the error output. Finding neither still leads to the normal summary with an empty map.
TEST_F(Config, FileChoice) {
    // With a system file present the second attempt would succeed and the expected messages would
    // be wrong.
    if (system_file_exists()) GTEST_SKIP() << "/etc/morvex.conf exists on this machine";
    const std::string missing = ": No such file or directory\n";
    {
        SCOPED_TRACE("HOME set, no per-user file");
        const auto out = capture_output([] { init_config(); });
        EXPECT_EQ(out.out, summary_none);
        EXPECT_EQ(out.err, conf_path() + missing + "/etc/morvex.conf" + missing);
    }
    {
        SCOPED_TRACE("HOME not set");
        // Without HOME there is no per-user path to try, so the system file is the first and only
        // one named. TearDown sets HOME again.
        unsetenv("HOME");
        const auto out = capture_output([] { init_config(); });
        EXPECT_EQ(out.out, summary_none);
        EXPECT_EQ(out.err, "/etc/morvex.conf" + missing);
    }
    // On Linux a single path component may have 255 characters and a whole path 4096 bytes. 4000
    // breaks the first limit, 5000 and 70000 both. The message has to show the path in full, so a
    // path cut to fit a buffer would be noticed.
    for (size_t length : {4000u, 5000u, 70000u}) {
        SCOPED_TRACE("HOME of " + std::to_string(length) + " characters");
        // The slash counts as one of the `length` characters.
        const std::string home = "/" + std::string(length - 1, 'h');
        setenv("HOME", home.c_str(), 1);
        const auto out = capture_output([] { init_config(); });
        EXPECT_EQ(out.out, summary_none);
        EXPECT_EQ(out.err, home + "/.morvex.conf: File name too long\n/etc/morvex.conf" + missing);
    }
}

// The counterpart to the lengths above: a long HOME that the system does accept has to be used,
// not skipped or cut.
TEST_F(Config, ALongHomeIsStillTried) {
    // A real directory whose path is far beyond 80 characters.
    std::string deep = home_;
    // Remembers each directory in the order of creation for the removal at the end.
    std::vector<std::string> made;
    // Five levels of 41 characters, slash included, add 205 to the path. Each component stays well
    // below the system's limit of 255.
    for (int i = 0; i < 5; ++i) {
        deep += "/" + std::string(40, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        made.push_back(deep);
    }
    const std::string path = deep + "/.morvex.conf";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("KEY_A 4\n", f);
    // Closing writes out the buffered text, so it has to come before the load.
    fclose(f);
    setenv("HOME", deep.c_str(), 1);
    const auto out = capture_output([] { init_config(); });
    EXPECT_EQ(out.out, "Config file is " + path + "\nPolling 1 GPIO pin(s).\nFound 0 I/O expander(s).\nReady.\n");
    EXPECT_EQ(out.err, "");
    unlink(path.c_str());
    // Deepest first, because a directory has to be empty before rmdir() takes it. The outermost
    // one, home_, is left to TearDown.
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

// A key map is taken whole or not at all: a file whose read fails (here a
// directory) or that is longer than any key map (the tail of /dev/zero, say)
// is refused with its reason, and the map stays empty; one of the bound's
// length is read as usual.
TEST_F(Config, AFileNotReadWholeIsNoKeyMap) {
    // "KEY_A 4" and comment lines, `size` bytes in all.
    const auto key_map_of = [](size_t size) {
        // The single key line comes first, so a reader that stopped at the bound would still find
        // it. That makes an empty map proof that the oversized file was refused and not cut.
        std::string text = "KEY_A 4\n";
        while (text.size() + 64 <= size) text += std::string(63, '#') + "\n";
        // Fills up to the exact size with a shorter comment line. For 65536 bytes the loop ends at
        // 8 + 1023 * 64 = 65480, and the remaining 56 become 55 "#" and a line end.
        if (text.size() < size) text += std::string(size - text.size() - 1, '#') + "\n";
        return text;
    };
    struct row {
        const char *name;
        bool directory;
        size_t size;
        const char *err;  // after the path
        // Polled pins after the load. It also says whether the load is to succeed: 0 stands for a
        // refused file.
        int pins;
    };
    // Taken from the loader's own constant, so the rows keep testing the exact limit: the bound
    // itself is read, one byte more is not.
    const size_t bound = static_cast<size_t>(max_config_bytes);
    const row rows[] = {
        {"a_directory", true, 0, ": Is a directory\n", 0},
        {"one_byte_over_the_bound", false, bound + 1, ": larger than 64 KiB, too large for a key map\n", 0},
        {"the_bound", false, bound, "", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        if (r.directory) {
            // On Linux a directory can be opened for reading, but reading from it fails with "Is a
            // directory". This gives a read error after a successful open without any special
            // device.
            ASSERT_EQ(mkdir(conf_path().c_str(), 0700), 0);
        } else {
            FILE *f = fopen(conf_path().c_str(), "w");
            ASSERT_NE(f, nullptr);
            const std::string text = key_map_of(r.size);
            // Guards the helper: a text of another length would test the wrong side of the bound.
            ASSERT_EQ(text.size(), r.size);
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        bool loaded = false;
        // A null path makes load_config() choose the file itself, which here is the per-user one.
        // Called directly, it prints neither set-up nor summary.
        const auto out = capture_output([&] { loaded = load_config(nullptr); });
        EXPECT_EQ(loaded, r.pins != 0);
        EXPECT_EQ(gpio_count, r.pins);
        // An empty expected text means no error output at all, so the path is put in front only
        // when there is a reason to report.
        EXPECT_EQ(out.err, r.err[0] == 0 ? std::string() : conf_path() + r.err);
        // The head line is printed only for a file that is accepted, not for one that was merely
        // opened.
        EXPECT_EQ(out.out, r.pins != 0 ? "Config file is " + conf_path() + "\n" : "");
        // Each row has to clear the path for the next: unlink() does not remove a directory, and
        // fopen() for writing would fail on one left in place.
        if (r.directory) {
            rmdir(conf_path().c_str());
        } else {
            unlink(conf_path().c_str());
        }
    }
}

}  // namespace
