// SPDX-License-Identifier: MIT
// Scenario files: what each line sets up, and the lines that are refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "scenario.h"

using namespace vb;

namespace {

// The check is not fatal: after a refused text the test goes on with whatever was filled in, and
// err tells which line was at fault.
Scenario parse(const std::string &text) {
    Scenario s;
    std::string err;
    EXPECT_TRUE(parse_scenario(text, s, err)) << err;
    return s;
}

TEST(Scenario, BoardArgsConfigAndHome) {
    // Addresses may be hex or decimal, so 33 is chip 0x21. A # starts a comment on ordinary lines,
    // but between config and end it belongs to the file's text.
    Scenario s = parse(
        "# a pad\n"
        "mcp23017 0x20 inta=23 intb=24   # two ports\n"
        "mcp23008 33 int=22\n"
        "args -d -r\n"
        "home /home/user\n"
        "held 17 sysfs\n"
        "held 4 request\n"
        "held 5 request\n"
        "config\n"
        "# kept as written\n"
        "KEY_A 17\n"
        "end\n");
    ASSERT_EQ(s.chips.size(), 2u);
    EXPECT_EQ(s.chips[0].type, ChipType::mcp23017);
    // Index 0 is port A and index 1 port B; the single int= of an mcp23008 goes to index 0.
    EXPECT_EQ(s.chips[0].int_pin[0], 23);
    EXPECT_EQ(s.chips[0].int_pin[1], 24);
    EXPECT_EQ(s.chips[1].addr, 0x21);
    EXPECT_EQ(s.chips[1].int_pin[0], 22);
    EXPECT_EQ(s.args, (std::vector<std::string>{"-d", "-r"}));
    EXPECT_EQ(s.home, "/home/user");
    // One bit per GPIO number, kept in a separate mask for each kind of holder. Repeated lines add
    // up, so held 4 and held 5 give 0x30.
    EXPECT_EQ(s.held_sysfs, 1u << 17);
    EXPECT_EQ(s.held_request, (1u << 4) | (1u << 5));
    EXPECT_TRUE(s.has_config);
    EXPECT_FALSE(s.config_etc);
    EXPECT_EQ(s.config, "# kept as written\nKEY_A 17\n");
    // "home none" sets a flag of its own, and the word etc after config sets another. An empty
    // block leaves empty text.
    Scenario e = parse("home none\nconfig etc\nend\n");
    EXPECT_TRUE(e.home_none);
    EXPECT_TRUE(e.config_etc);
    EXPECT_EQ(e.config, "");
}

TEST(Scenario, TimelineInOrderWithHeldPressesGlitchesAndADefaultEnd) {
    // A bare number is in ms. The lines are out of order on purpose: events must come out sorted
    // by time, and the two at 1 s must keep the order they were written in.
    Scenario s = parse(
        "mcp23017 0x20 inta=23\n"
        "at 200 release 17\n"
        "at 10 press 17\n"
        "at 50 press 0x20 B3 for 20\n"
        "at 60 glitch 4 1.5\n"
        "at 1s signal TERM to 1.1 during i2c\n"
        "at 1s run -k\n");
    // "for 20" adds a release at 70 ms, and the 1.5 ms glitch is a press at 60 and a release at
    // 61.5, so six lines give eight events. The ninth is the end added by default, here 2 s after
    // the last event.
    struct Want {
        uint64_t t;
        uint8_t kind;
    } want[] = {{10000000, e_press},    {50000000, e_xpress},   {60000000, e_press},
                {61500000, e_release},  {70000000, e_xrelease}, {200000000, e_release},
                {1000000000, e_signal}, {1000000000, e_run},    {3000000000, e_end}};
    ASSERT_EQ(s.events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(s.events[i].t, want[i].t) << i;
        EXPECT_EQ(s.events[i].kind, want[i].kind) << i;
    }
    // B3 splits into port 1 and pin 3.
    EXPECT_EQ(s.events[1].port, 1);
    EXPECT_EQ(s.events[1].pin, 3);
    EXPECT_EQ(s.events[6].sig, SIGTERM);
    EXPECT_STREQ(s.events[6].target, "1.1");
    EXPECT_EQ(s.events[6].during, during_i2c);
    // The words after run are kept on the scenario, not in the event.
    EXPECT_EQ(s.run_args, (std::vector<std::string>{"-k"}));
    // The end written at 5 ms takes the place of the default one, and the later press is dropped,
    // which leaves one event.
    Scenario c = parse("at 5 end\nat 9 press 3\n");
    ASSERT_EQ(c.events.size(), 1u) << "nothing after the end";
}

TEST(Scenario, BouncingContactsAndActuations) {
    // Without a seed a bounce gets seed 1. An actuate line is a count of presses, each with its
    // release, all spread out from one starting time.
    Scenario s = parse(
        "mcp23017 0x20 inta=23\n"
        "at 10 bounce 17 press seed 5\n"
        "at 20 bounce 0x20 B2 release\n"
        "at 30 actuate 4 3 seed 2\n");
    // Two bounces, three presses with their releases, and the default end.
    ASSERT_EQ(s.events.size(), 2u + 6u + 1u);
    EXPECT_EQ(s.events[0].kind, e_bounce_press);
    EXPECT_EQ(s.events[0].pin, 17);
    // -1 marks one of the board's own GPIO pins; a pin on an expander carries the chip's address,
    // as the next event does.
    EXPECT_EQ(s.events[0].addr, -1);
    // For a bounce, run holds the seed.
    EXPECT_EQ(s.events[0].run, 5);
    EXPECT_EQ(s.events[1].kind, e_bounce_release);
    EXPECT_EQ(s.events[1].addr, 0x20);
    EXPECT_EQ(s.events[1].port, 1);
    EXPECT_EQ(s.events[1].pin, 2);
    EXPECT_EQ(s.events[1].run, 1) << "seed 1 when none is given";
    // Holds the time of the event before, so each pass checks one gap. If an event went back in
    // time, the unsigned difference would wrap to a huge number and fail the upper limit.
    uint64_t t = 30000000;
    for (size_t i = 2; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The first actuation event has index 2, so even indices are presses and odd ones
        // releases.
        EXPECT_EQ(s.events[i].kind, i % 2 == 0 ? e_bounce_press : e_bounce_release);
        EXPECT_EQ(s.events[i].pin, 4);
        if (i == 2) {
            EXPECT_EQ(s.events[i].t, t);
        } else {
            EXPECT_GE(s.events[i].t - t, 25000000u) << "held or open at least 25 ms";
            EXPECT_LE(s.events[i].t - t, 60000000u) << "and at most 60 ms";
        }
        t = s.events[i].t;
    }
    EXPECT_NE(s.events[2].run, s.events[3].run) << "every train draws its own changes";
}

TEST(Scenario, SignalsAtCallsWaitBesideTheTimeline) {
    // "at CALL" may name a descriptor, a path or neither. ~ becomes /home/pi, and descriptors may
    // be hex, so 0x10 is 16.
    Scenario s = parse(
        "at 1s signal TERM to 1.1 at close 200\n"
        "at 0 signal INT at open ~/.morvex.conf\n"
        "at 0 signal HUP at lockf\n"
        "at 0 signal USR2 at write 0x10\n"
        "at 1605ms signal TERM at poll\n"
        "at 2 signal INT to 1.1 at clock_gettime\n");
    // The time on the line is kept as from. An fd of -1, an empty path and an empty target mean
    // that the line gave none.
    struct Want {
        uint64_t from;
        int sig;
        uint8_t call;
        int fd;
        const char *target;
        const char *path;
    } want[] = {{1000000000, SIGTERM, c_close, 200, "1.1", ""},
                {0, SIGINT, c_open, -1, "", "/home/pi/.morvex.conf"},
                {0, SIGHUP, c_lockf, -1, "", ""},
                {0, SIGUSR2, c_write, 16, "", ""},
                {1605000000, SIGTERM, c_poll, -1, "", ""},
                {2000000, SIGINT, c_clock_gettime, -1, "1.1", ""}};
    ASSERT_EQ(s.call_signals.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const CallSignal &c = s.call_signals[i];
        EXPECT_EQ(c.from, want[i].from) << i;
        EXPECT_EQ(c.sig, want[i].sig) << i;
        EXPECT_EQ(c.call, want[i].call) << i;
        EXPECT_EQ(c.fd, want[i].fd) << i;
        EXPECT_STREQ(c.target, want[i].target) << i;
        EXPECT_STREQ(c.path, want[i].path) << i;
        EXPECT_EQ(c.fired, 0) << i;
    }
    // The default end is still in the timeline, so the test is for the kind of event and not for
    // an empty list.
    for (const auto &e : s.events) EXPECT_NE(e.kind, e_signal) << "no timeline event for a call signal";
    // The loop runs to max_call_signals inclusive and so writes one line more than the limit
    // allows.
    std::string many;
    for (int i = 0; i <= max_call_signals; ++i) many += "at 0 signal TERM at close\n";
    Scenario t;
    std::string err;
    EXPECT_FALSE(parse_scenario(many, t, err));
    EXPECT_NE(err.find("too many signals at calls"), std::string::npos) << err;
}

TEST(Scenario, EdgeSourcesThatFail) {
    Scenario s = parse(
        "at 2s unexport 17\n"
        "fault gpiochip events ENODEV after 2\n"
        "fault gpiochip events\n");
    // The unexport and the default end; the fault lines add no events.
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, e_unexport);
    EXPECT_EQ(s.events[0].pin, 17);
    EXPECT_EQ(s.events[0].t, 2000000000u);
    ASSERT_EQ(s.faults.size(), 2u);
    EXPECT_EQ(s.faults[0].kind, f_gpiochip);
    EXPECT_EQ(s.faults[0].arg, gf_events);
    EXPECT_EQ(s.faults[0].err, ENODEV);
    EXPECT_EQ(s.faults[0].n, 2);
    EXPECT_EQ(s.faults[1].err, EIO) << "EIO when none is given";
    EXPECT_EQ(s.faults[1].n, 0) << "failing from the first read";
}

TEST(Scenario, FaultsAndExpectations) {
    // The list of faults does not match these lines one to one. The first line gives two entries,
    // while gpio-base and ppid1 together give one, so the indices below are shifted by one for the
    // lines in between.
    Scenario s = parse(
        "fault missing /sys/class/gpio/gpio17/direction\n"
        "fault missing /sys/class/gpio/export\n"
        "fault open /dev/uinput EACCES\n"
        "fault uinput UI_SET_KEYBIT 3 EPERM\n"
        "fault write sync ENODEV after 2\n"
        "fault nak 0x21\n"
        "fault slave\n"
        "fault gpio-base 512\n"
        "fault ppid1\n"
        "fault uinput UI_DEV_CREATE EPERM device 2\n"
        "fault write key ENODEV after 1 device 2\n"
        "fault pidfd\n"
        "fault noproc\n"
        "fault pidfd EINVAL\n"
        "notify @svc\n"
        "expect stdout\n"
        "  two blanks kept\n"
        "\n"
        "end\n"
        "expect keys\n"
        "  # comment\n"
        "  12.000 ms  KEY_A down\n"
        "end\n"
        "expect file ~/.morvex.conf\n"
        "end\n");
    ASSERT_EQ(s.faults.size(), 14u);
    EXPECT_EQ(s.faults[0].kind, f_open);
    EXPECT_EQ(s.faults[0].err, ENOENT);
    // The second entry from the direction line: a missing file in a pin's directory also marks
    // that directory, with the pin number in arg.
    EXPECT_EQ(s.faults[1].kind, f_nodir);
    EXPECT_EQ(s.faults[1].arg, 17);
    // A missing export file sets this flag on the scenario as well.
    EXPECT_TRUE(s.missing_export);
    EXPECT_EQ(s.faults[3].err, EACCES);
    EXPECT_EQ(s.faults[4].sel, r_keybit);
    // For a uinput request n is the number after its name, or 1 when there is none, as for
    // UI_DEV_CREATE below. For a write it is the number given with "after".
    EXPECT_EQ(s.faults[4].n, 3);
    EXPECT_EQ(s.faults[4].err, EPERM);
    EXPECT_EQ(s.faults[5].sel, w_sync);
    EXPECT_EQ(s.faults[5].n, 2);
    EXPECT_EQ(s.faults[5].err, ENODEV);
    EXPECT_EQ(s.faults[6].arg, 0x21);
    EXPECT_EQ(s.faults[7].kind, f_slave);
    // With no address on the line arg is -1, and the error is EBUSY unless another is named.
    EXPECT_EQ(s.faults[7].arg, -1);
    EXPECT_EQ(s.faults[7].err, EBUSY);
    EXPECT_EQ(s.gpio_base, 512);
    EXPECT_EQ(s.faults[4].arg, -1) << "any device";
    EXPECT_EQ(s.faults[5].arg, -1);
    EXPECT_EQ(s.faults[9].sel, r_create);
    EXPECT_EQ(s.faults[9].n, 1);
    EXPECT_EQ(s.faults[9].err, EPERM);
    // "device 2" ends up in arg, where -1 stands for any device.
    EXPECT_EQ(s.faults[9].arg, 2);
    EXPECT_EQ(s.faults[10].sel, w_key);
    EXPECT_EQ(s.faults[10].n, 1);
    EXPECT_EQ(s.faults[10].err, ENODEV);
    EXPECT_EQ(s.faults[10].arg, 2);
    EXPECT_EQ(s.faults[11].kind, f_pidfd);
    EXPECT_EQ(s.faults[11].err, ENOSYS) << "no pidfds by default";
    EXPECT_EQ(s.faults[12].kind, f_noproc);
    EXPECT_EQ(s.faults[13].err, EINVAL);
    EXPECT_EQ(s.notify, "@svc");
    EXPECT_EQ(parse("notify\n").notify, "-") << "a socket in the run directory";
    EXPECT_EQ(parse("").notify, "") << "no service manager";
    ASSERT_EQ(s.expects.size(), 3u);
    // Output text is kept exactly, with its leading blanks and its empty line. In the keys block
    // next to it the leading blanks are trimmed and the # line is dropped.
    EXPECT_EQ(s.expects[0].lines, (std::vector<std::string>{"  two blanks kept", ""}));
    EXPECT_EQ(s.expects[1].lines, (std::vector<std::string>{"12.000 ms  KEY_A down"}));
    EXPECT_EQ(s.expects[2].arg, "/home/pi/.morvex.conf");
}

// What the program starts with: a laid file's line ends, its standard output, its ignored signals.
TEST(Scenario, FilesOutputAndSignalsAtStart) {
    // The options belong to one file each: the third, without crlf, keeps plain line ends.
    Scenario s = parse(
        "file /home/pi/a.conf crlf\nKEY_A 17\n\nend\n"
        "file /tmp/morvex.pid owner 0 crlf\n1\nend\n"
        "file /home/pi/b.conf\nKEY_B 22\nend\n"
        "stdout full\n"
        "ignore SIGHUP PIPE\n");
    ASSERT_EQ(s.files.size(), 3u);
    // The empty line gets a CR too, so every line end in the file is converted.
    EXPECT_EQ(s.files[0].content, "KEY_A 17\r\n\r\n");
    EXPECT_EQ(s.files[1].content, "1\r\n");
    EXPECT_EQ(s.files[1].owner, 0);
    EXPECT_EQ(s.files[2].content, "KEY_B 22\n");
    EXPECT_EQ(s.stdout_kind, "full");
    // Signal N is bit N - 1: SIGHUP, 1, is bit 0 and SIGPIPE, 13, is bit 12. The name is accepted
    // with or without SIG.
    EXPECT_EQ(s.ignored, (uint64_t(1) << (SIGHUP - 1)) | (uint64_t(1) << (SIGPIPE - 1)));
    EXPECT_EQ(parse("stdout closed\n").stdout_kind, "closed");
    EXPECT_EQ(parse("").stdout_kind, "") << "the capture file";
    EXPECT_EQ(parse("").ignored, 0u);
}

TEST(Scenario, RefusedLinesNameTheirLine) {
    // The message need only occur somewhere in the error, so a case can give just the telling
    // part. The first one also fixes the count: lines start at 1 and empty ones are counted. The
    // three actuate lines ask for 4200 presses and as many releases, 8400 events, and are refused
    // for that total, whereas 5000 is refused as a count by itself.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"\nmcp23017 0x80\n", "line 2: bad chip address"},
        {"mcp23008 0x20 intb=3\n", "bad wiring"},
        {"mcp23017 0x20\nmcp23017 0x20\n", "two chips at one address"},
        {"at 10 press 32\n", "bad GPIO pin"},
        {"at 10 press 0x20 A1\n", "no chip at 0x20"},
        {"mcp23008 0x20\nat 10 press 0x20 B1\n", "no port B"},
        {"at ten press 1\n", "at needs a time"},
        {"at 10 signal NOPE\n", "unknown signal"},
        {"at 10 signal TERM during lunch\n", "during sleep, uinput or i2c"},
        {"at 10 signal TERM at sleep\n", "at open, fopen, close"},
        {"at 10 signal TERM at\n", "at open, fopen, close"},
        {"at 10 signal TERM at close 3 to 1.1\n", "at CALL [FD|PATH] ends the line"},
        {"at 10 signal TERM during sleep at close\n", "during or at, not both"},
        {"at 10 signal TERM at open morvex.pid\n", "at open takes a descriptor or an absolute path"},
        {"at 10 signal TERM at close -1\n", "at close takes a descriptor or an absolute path"},
        {"at 10 signal TERM to\n", "signal NAME [to LABEL]"},
        {"at 10 jump\n", "unknown event"},
        {"at 10 bounce 17\n", "bounce ... press|release"},
        {"at 10 bounce 40 press\n", "bad GPIO pin"},
        {"at 10 bounce 17 press seed\n", "seed N"},
        {"at 10 bounce 17 press seed -3\n", "seed N"},
        {"at 10 bounce 0x20 A1 press\n", "no chip at 0x20"},
        {"at 10 unexport 40\n", "unexport needs a GPIO pin"},
        {"at 10 unexport\n", "unexport needs a GPIO pin"},
        {"fault gpiochip lines EIO\n", "fault gpiochip request|values|events ERRNO"},
        {"at 10 actuate 17\n", "actuate ... COUNT"},
        {"at 10 actuate 17 0\n", "actuate ... COUNT"},
        {"at 10 actuate 17 5000\n", "actuate ... COUNT"},
        {"at 10 actuate 17 2000\nat 20 actuate 18 2000\nat 30 actuate 19 200\n", "too many timeline events"},
        {"fault uinput UI_FOO\n", "unknown uinput request"},
        {"fault uinput UI_DEV_CREATE device 0\n", "bad device number"},
        {"fault write key device two\n", "bad device number"},
        {"fault teleport\n", "unknown fault"},
        {"notify /run/systemd/notify\n", "notify takes no word or an abstract @NAME"},
        {"notify @a @b\n", "notify takes no word or an abstract @NAME"},
        {"config\nKEY_A 1\n", "config without end"},
        {"expect colours\nend\n", "unknown category"},
        {"expect keys\n", "expect without end"},
        {"frobnicate\n", "unknown line"},
        {"held 32 sysfs\n", "held GPIO sysfs|request"},
        {"held 17 exported\n", "held GPIO sysfs|request"},
        {"file /home/pi/a.conf dos\nend\n", "file PATH [owner UID] [crlf]"},
        {"file /home/pi/a.conf crlf owner 0\nend\n", "file PATH [owner UID] [crlf]"},
        {"stdout\n", "stdout closed|full"},
        {"stdout /dev/null\n", "stdout closed|full"},
        {"ignore\n", "ignore needs a signal"},
        {"ignore SIGKILL\n", "cannot ignore SIGKILL"},
        {"ignore NOPE\n", "cannot ignore NOPE"},
    };
    for (const auto &c : cases) {
        // A fresh scenario for each case, since a chip left from an earlier one could turn "no
        // chip at 0x20" into an accepted line or cause a clash of addresses.
        Scenario s;
        std::string err;
        EXPECT_FALSE(parse_scenario(c.text, s, err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " gave " << err;
    }
}

TEST(Scenario, Durations) {
    // A number without a unit is in ms, fractions are allowed, and the result is in ns: "1.5s"
    // gives 1500000000. A negative number, an unknown unit and an empty word are refused.
    struct Case {
        const char *w;
        bool ok;
        uint64_t ns;
    } cases[] = {{"10", true, 10000000}, {"10ms", true, 10000000}, {"1.5s", true, 1500000000}, {"250us", true, 250000},
                 {"0", true, 0},         {"-1", false, 0},         {"5min", false, 0},         {"", false, 0}};
    for (const auto &c : cases) {
        uint64_t ns = 0;
        EXPECT_EQ(parse_duration(c.w, ns), c.ok) << c.w;
        // After a refusal nothing is asked of ns, so the zeros in those rows are only fillers.
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << c.w;
        }
    }
}

}  // namespace
