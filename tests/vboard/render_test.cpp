// SPDX-License-Identifier: MIT
// Rendering a trace: the keys a reader saw, line matching and the diff.
#include <gtest/gtest.h>

#include "board.h"
#include "render.h"

using namespace vb;

namespace {

// Only codes 30 and 48 have names. The nullptr for other codes makes a view print the number, as
// in "300 down" below.
const char *names(int code) { return code == 30 ? "KEY_A" : code == 48 ? "KEY_B" : nullptr; }

// Gives the seconds and microseconds words of an event: 12 ms becomes epoch_sec and 12000. The
// remainder is taken before scaling, so the microseconds stay below one million.
std::string stamp(uint64_t ms) {
    return std::to_string(epoch_sec + int64_t(ms / 1000)) + " " + std::to_string((ms % 1000) * 1000);
}

// Times are given in ms and stored in ns, so 12 becomes 12000000. Every record gets process label
// "1" and category "event".
std::vector<Record> trace_of(const std::vector<std::pair<uint64_t, std::string>> &events) {
    std::vector<Record> r;
    for (const auto &e : events) r.push_back({e.first * 1000000u, "1", "event", e.second});
    return r;
}

TEST(Render, KeysViewShowsWhatAReaderSawAtItsSync) {
    // Each text is type, code, value, the two stamp words and what became of the event. Key lines
    // have type 1, and "0 0 0" is the sync that closes a frame.
    std::vector<Record> t = trace_of({
        {12, "1 30 1 " + stamp(12) + " pass"},
        {12, "0 0 0 " + stamp(12) + " flush"},
        {20, "1 30 1 " + stamp(20) + " same"},
        {20, "0 0 0 " + stamp(20) + " empty"},
        {30, "1 48 1 " + stamp(30) + " pass"},
        {31, "1 30 0 " + stamp(31) + " pass"},  // synced late with the next frame
        {33, "0 0 0 " + stamp(33) + " flush"},
        {40, "1 300 1 " + stamp(40) + " undeclared"},
        {50, "1 48 0 0 0 kernel"},
        {50, "0 0 0 0 0 kernel-flush"},
        {60, "1 30 1 " + stamp(60) + " pass"},
    });
    // A key that got through is listed at the time of its sync, so the press at 30 ms and the
    // release at 31 ms both appear at 33. A refused key keeps its own time, as 300 does at 40 ms
    // with no sync of its own. The last press has no sync at all and gets "-" for a time.
    std::vector<std::string> want = {
        "  12.000 ms  KEY_A down",
        "  20.000 ms  KEY_A down  (not seen: key already in that state)",
        "  33.000 ms  KEY_B down",
        "  33.000 ms  KEY_A up",
        "  40.000 ms  300 down  (not seen: not declared)",
        "  50.000 ms  KEY_B up  (released by the kernel)",
        "       - ms  KEY_A down  (not seen: no SYN_REPORT followed)",
    };
    EXPECT_EQ(keys_view(t, names), want);
}

// A second device's events keep to its own frames and carry its name.
TEST(Render, KeysViewKeepsEachDeviceApart) {
    // Follows the outcome word with a device number and name. The name has a blank in it, so it
    // has to be read to the end of the line.
    const std::string pad = " 2 uinput-sample gamepad";
    std::vector<Record> t = trace_of({
        {12, "1 30 1 " + stamp(12) + " pass"},
        {12, "1 48 1 " + stamp(12) + " pass" + pad},
        {12, "0 0 0 " + stamp(12) + " flush" + pad},  // only the pad's frame goes out
        {14, "0 0 0 " + stamp(14) + " flush"},
        {20, "1 48 1 " + stamp(20) + " same" + pad},
        {30, "1 48 0 0 0 kernel" + pad},
        {30, "0 0 0 0 0 kernel-flush" + pad},
        {40, "1 48 1 " + stamp(40) + " pass" + pad},
    });
    // Rows follow the syncs, not the presses: KEY_A was recorded first but waits for its own
    // device's sync at 14 ms, after the pad's at 12. The repeated press at 20 ms is listed without
    // waiting for the pad's next sync at 30.
    std::vector<std::string> want = {
        "  12.000 ms  KEY_B down  on \"uinput-sample gamepad\"",
        "  14.000 ms  KEY_A down",
        "  20.000 ms  KEY_B down  on \"uinput-sample gamepad\"  (not seen: key already in that state)",
        "  30.000 ms  KEY_B up  on \"uinput-sample gamepad\"  (released by the kernel)",
        "       - ms  KEY_B down  on \"uinput-sample gamepad\"  (not seen: no SYN_REPORT followed)",
    };
    EXPECT_EQ(keys_view(t, names), want);
    // Here each event keeps its own line and its place in the trace, so r[4] and r[5] are the
    // fifth and sixth records above.
    std::vector<Record> r = render(t, names, {}, "/tmp/x");
    EXPECT_EQ(r[0].rest, "EV_KEY KEY_A 1");
    EXPECT_EQ(r[1].rest, "EV_KEY KEY_B 1 on \"uinput-sample gamepad\"");
    EXPECT_EQ(r[4].rest, "EV_KEY KEY_B 1 on \"uinput-sample gamepad\" (not seen: key already in that state)");
    EXPECT_EQ(r[5].rest, "EV_KEY KEY_B 0 on \"uinput-sample gamepad\" (kernel)");
}

TEST(Render, EventLinesNameCodesAndShowOnlyOddStamps) {
    // The second record's zero stamp disagrees with its time of 12 ms and is therefore printed,
    // while the matching stamps are left out. REL_X is named although names() knows no code 0.
    std::vector<Record> t = trace_of({
        {12, "1 30 1 " + stamp(12) + " pass"},
        {12, "0 0 0 0 0 empty"},
        {13, "2 0 5 " + stamp(13) + " pass"},
    });
    std::vector<Record> r = render(t, names, {}, "/tmp/x");
    EXPECT_EQ(r[0].rest, "EV_KEY KEY_A 1");
    EXPECT_EQ(r[1].rest, "EV_SYN SYN_REPORT 0 stamp=0.000000 (not seen: empty frame)");
    EXPECT_EQ(r[2].rest, "EV_REL REL_X 5");
    EXPECT_EQ(category_lines(r, "event")[0], "12.000 1 EV_KEY KEY_A 1");
}

TEST(Render, SetUpRequestsJoinPidsAndRunDirectoryAreReplaced) {
    std::vector<Record> t;
    // Codes 0 to 3 follow one another and join into "0..3". 272 does not continue that run, and
    // 273 stays apart from 272 because it carries a result, so seven records become four.
    for (int k = 0; k < 4; ++k) t.push_back({0, "1", "uinput", "UI_SET_KEYBIT " + std::to_string(k)});
    t.push_back({0, "1", "uinput", "UI_SET_KEYBIT 272"});
    t.push_back({0, "1", "uinput", "UI_SET_KEYBIT 273 -> EINVAL (fault)"});
    // 42421 and 14242 both contain 4242, so a plain text replacement would spoil them; only the
    // whole number becomes a label.
    t.push_back({5, "2", "stdout", "terminating 4242 from /tmp/run1/tmp, not 42421 or 14242"});
    std::vector<Record> r = render(t, nullptr, {{4242, "1.1"}}, "/tmp/run1");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].rest, "UI_SET_KEYBIT 0..3");
    EXPECT_EQ(r[1].rest, "UI_SET_KEYBIT 272");
    EXPECT_EQ(r[2].rest, "UI_SET_KEYBIT 273 -> EINVAL (fault)");
    EXPECT_EQ(r[3].rest, "terminating <1.1> from $VBOARD/tmp, not 42421 or 14242");
}

TEST(Render, LineMatching) {
    // Without literal, runs of blanks count as one, "*" accepts any time, and times may differ
    // slightly: 0.0004 ms off still matches, 0.001 ms off does not. Every other word must agree,
    // and none may be left out. With literal, the blanks count too.
    struct Case {
        const char *expected, *actual;
        bool literal, match;
    } cases[] = {
        {"1008 1 EV_KEY KEY_A 1", "1008.000 1 EV_KEY KEY_A 1", false, true},
        {"1008.0004 1 EV_KEY KEY_A 1", "1008.000 1 EV_KEY KEY_A 1", false, true},
        {"1008.001 1 EV_KEY KEY_A 1", "1008.000 1 EV_KEY KEY_A 1", false, false},
        {"*  1   EV_KEY KEY_A 1", "1008.000 1 EV_KEY KEY_A 1", false, true},
        {"* 1 EV_KEY KEY_A", "1008.000 1 EV_KEY KEY_A 1", false, false},
        {"* 1.1 EV_KEY KEY_A 1", "1008.000 1 EV_KEY KEY_A 1", false, false},
        {"  -d    run as daemon", "  -d    run as daemon", true, true},
        {"-d run as daemon", "  -d    run as daemon", true, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line_matches(c.expected, c.actual, c.literal), c.match) << c.expected << " / " << c.actual;
}

TEST(Render, DiffMarksMissingAndExtraLines) {
    EXPECT_EQ(diff_lines({"a", "b"}, {"a", "b"}, true), "");
    // Common lines keep two leading blanks. Where the lists part at "b" against "x", the missing
    // line comes before the extra one, then "c" lines up again and "d" is left over as extra.
    EXPECT_EQ(diff_lines({"a", "b", "c"}, {"a", "x", "c", "d"}, true), "  a\n- b\n+ x\n  c\n+ d\n");
    EXPECT_EQ(diff_lines({}, {"fault"}, false), "+ fault\n");
}

TEST(Render, RoutineLinesAreTheProgressOfAGoodStart) {
    // A familiar opening is not enough: port B passes and port C does not. A dump line must
    // consist of whole two-digit hex bytes, so "ff  0" and "fg  00" are refused.
    struct Case {
        const char *line;
        bool routine;
    } cases[] = {
        {"Config file is /home/pi/.morvex.conf", true},
        {"Configuring MCP23017 port B", true},
        {"Configuring MCP23017 port C", false},
        {"Wrote 1 bytes to device 20 on /dev/i2c-1", true},
        {"Read 11 bytes from 20/10", true},
        {"  ff  00  01  00  00  84  ff  01  ff  ff  00", true},
        {"", true},  // the dump of a read that brought nothing
        {"  ff  0", false},
        {"  fg  00", false},
        {"Polling 3 GPIO pin(s).", true},
        {"Found 0 I/O expander(s).", true},
        {"Ready.", true},
        {"morvex: Daemon starting", true},
        {"Line 2. Unknown entry (KEY_ENTR 22", false},
        {")", false},
        {"Line 6. No such expander: XIO3", false},
        {"iic write data: Remote I/O error", false},
        {"/dev/uinput: No such file or directory", false},
        {"morvex: Could not open lock file /tmp/morvex.pid. Exiting.", false},
        {"terminating <1.1>", false},
    };
    for (const auto &c : cases) EXPECT_EQ(routine_line(c.line), c.routine) << '"' << c.line << '"';
}

TEST(Render, SaidViewShowsTheProgramsOtherLinesAndSilentAddresses) {
    // Both 0x21 writes fail but only the first yields a row. A failed read counts like a failed
    // write, as 0x22 shows, and the successful read at 0x20 yields nothing.
    const std::vector<Record> recs = {
        {0, "1", "stdout", "Config file is /home/pi/.morvex.conf"},
        {0, "1", "stdout", "Line 2. Unknown entry (KEY_ENTR 22"},
        {0, "1", "i2c", "0x21 w 0a 84 -> EREMOTEIO"},
        {0, "1", "stderr", "iic write data: Remote I/O error"},
        {0, "1", "i2c", "0x21 w 0a 00 -> EREMOTEIO"},  // the same address again
        {0, "1", "i2c", "0x20 r 11"},
        {0, "1", "i2c", "0x22 r 1 -> EREMOTEIO"},
        {1500000000u, "1.1", "stderr", "morvex: Could not lock lock file /tmp/morvex.pid. Exiting."},
        {1500000000u, "1.1", "log", "info Daemon starting"},
        {2000000000u, "2", "stdout", "Ready."},
    };
    // Label "1" goes unmentioned, while another label such as "1.1" follows the program's name.
    // Standard error is marked, standard output is not, and routine lines such as "Ready." drop
    // out.
    const std::vector<std::string> want = {
        "   0.000 ms  morvex: Line 2. Unknown entry (KEY_ENTR 22",
        "   0.000 ms  board: no chip answers at 0x21",
        "   0.000 ms  morvex (stderr): iic write data: Remote I/O error",
        "   0.000 ms  board: no chip answers at 0x22",
        "1500.000 ms  morvex 1.1 (stderr): morvex: Could not lock lock file /tmp/morvex.pid. Exiting.",
    };
    EXPECT_EQ(said_view(recs, "morvex"), want);
    EXPECT_TRUE(said_view({{0, "1", "stdout", "Ready."}}, "morvex").empty());
}

// The first process's end is the view's last line and the runner's status; a
// detached daemon's end (another label) is not the program's.
TEST(Render, StatusViewTellsHowTheProgramEnded) {
    struct row {
        const char *name;
        std::vector<Record> recs;
        std::string line;
        int status;
    };
    // Stands alone in the no_end row, where taking its status 0 for the program's would turn a
    // missing end into a success.
    const Record daemon_end{2000000000u, "1.1", "exit", "status 0"};
    // A death by signal gives 128 plus the signal number, as shells report it: 139 for SIGSEGV.
    // Being ended by the board counts as success, but the real-time limit and a missing end give
    // 1.
    const row rows[] = {
        {"status", {{0, "1", "exit", "status 1"}, daemon_end}, "   0.000 ms  morvex: exit status 1", 1},
        {"zero", {{4000000u, "1", "exit", "status 0"}}, "   4.000 ms  morvex: exit status 0", 0},
        {"killed",
         {{5000000u, "1", "exit", "killed SIGSEGV (core)"}},
         "   5.000 ms  morvex: killed SIGSEGV (core)",
         128 + 11},
        {"ended_by_the_board",
         {{3000000000u, "1", "exit", "ended"}},
         "3000.000 ms  morvex: ended by the board at the end of the timeline",
         0},
        {"real_time_limit",
         {{9000000u, "1", "exit", "killed by the real-time limit"}},
         "   9.000 ms  morvex: killed by the real-time limit",
         1},
        {"no_end", {daemon_end}, "   0.000 ms  morvex: no end recorded", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // No row expects -1, so a status that was never set shows up as a failure.
        int status = -1;
        EXPECT_EQ(status_view(r.recs, "morvex", status), r.line);
        EXPECT_EQ(status, r.status);
    }
}

}  // namespace
