// SPDX-License-Identifier: MIT
// The option scan: which options act, in which order, and how the process ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "options.h"

// Stand-ins for the two calls the scan makes, so that the order of effects
// shows in the child's output.
void daemonKill(const char *lock_path) { std::printf("[kill %s]\n", lock_path); }
// Every call prints a line, so an option given twice shows twice.
void joy_enable_repeat() { std::printf("[repeat]\n"); }
void joy_enable_low_latency() { std::printf("[low latency]\n"); }

namespace {

// Differs from the 0 with which help, version and kill end the process, so the status tells a
// return from an exit.
constexpr int returned = 42;  // the child's status when the scan returns

struct option_case {
    const char *name;
    std::vector<const char *> args;
    std::string out;
    int status;
    std::string err = "";  // what the scan says of words it did not take
};

// These stand above the table because its rows join them to other strings, and objects in one file
// are initialized from top to bottom.
const std::string version = version_text;
const std::string usage = usage_text;

std::string ret(int daemon_mode) { return "[daemon " + std::to_string(daemon_mode) + "]\n"; }

// What the scan left for main besides the daemon flag; nothing for the daemon's own run.
std::string mode() {
    char pins[16];
    std::snprintf(pins, sizeof pins, "%x", watch_free_pins);
    const std::string file = config_file != nullptr ? config_file : "-";
    if (run_mode == run_check) return "[check " + file + "]\n";
    if (run_mode == run_watch) return std::string("[watch ") + pins + " " + file + "]\n";
    return "";
}

const option_case cases[] = {
    {"no_arguments", {}, ret(0), returned},
    {"unknown_words_ignored", {"d", "--d", "-dr", "-x", "", "-D"}, ret(0), returned},
    {"daemon", {"-d"}, ret(1), returned},
    {"daemon_twice", {"-d", "-d"}, ret(1), returned},
    {"repeat", {"-r"}, "[repeat]\n" + ret(0), returned},
    {"repeat_twice", {"-r", "-r"}, "[repeat]\n[repeat]\n" + ret(0), returned},
    {"daemon_with_repeat", {"-d", "-r"}, "[repeat]\n" + ret(1), returned},
    {"low_latency", {"-l"}, "[low latency]\n" + ret(0), returned},
    {"low_latency_with_daemon_and_repeat", {"-r", "-l", "-d"}, "[repeat]\n[low latency]\n" + ret(1), returned},
    {"low_latency_then_help", {"-l", "-h"}, "[low latency]\n" + usage, 0},
    {"low_latency_run_together_ignored", {"-lr", "-L"}, ret(0), returned},
    {"version", {"-v"}, version, 0},
    {"help", {"-h"}, usage, 0},
    {"version_before_help", {"-v", "-h"}, version, 0},
    {"help_before_version", {"-h", "-v"}, usage, 0},
    {"repeat_then_help", {"-r", "-h"}, "[repeat]\n" + usage, 0},
    {"kill", {"-k"}, "[kill /tmp/morvex.pid]\n", 0},
    {"daemon_then_kill", {"-d", "-k"}, "[kill /tmp/morvex.pid]\n", 0},
    {"kill_stops_the_scan", {"-k", "-v", "-r"}, "[kill /tmp/morvex.pid]\n", 0},
    {"help_stops_the_scan", {"-h", "-k"}, usage, 0},
    {"unknown_then_version", {"-vh", "-v"}, version, 0},
    {"long_help", {"--help"}, usage, 0},
    {"long_version", {"--version"}, version, 0},
    {"long_help_after_repeat", {"-r", "--help", "-v"}, "[repeat]\n" + usage, 0},
    {"long_words_still_ignored", {"--daemon", "--hel", "--help=1", "-help"}, ret(0), returned},
    {"check", {"-t"}, ret(0) + "[check -]\n", returned},
    {"check_a_file", {"-t", "my.conf"}, ret(0) + "[check my.conf]\n", returned},
    {"check_a_file_after_another_option",
     {"-t", "-l", "examples/morvex.conf"},
     "[low latency]\n" + ret(0) + "[check examples/morvex.conf]\n",
     returned},
    {"check_a_file_given_first", {"my.conf", "-r", "-t"}, "[repeat]\n" + ret(0) + "[check my.conf]\n", returned},
    {"check_before_an_option", {"-t", "-d"}, ret(1) + "[check -]\n", returned},
    {"check_wins_over_watch",
     {"-w", "5", "-t", "a.conf"},
     ret(0) + "[check a.conf]\n",
     returned,
     "Argument \"5\" not taken: the check takes no GPIO numbers.\n"},
    {"check_one_file_only",
     {"-t", "a.conf", "b.conf"},
     ret(0) + "[check a.conf]\n",
     returned,
     "Argument \"b.conf\" not taken: the key map is a.conf.\n"},
    {"check_names_unknown_options",
     {"-t", "-x", "", "--t"},
     ret(0) + "[check -]\n",
     returned,
     "Argument \"-x\" not taken: no such option.\nArgument \"\" not taken: no such option.\n"
     "Argument \"--t\" not taken: no such option.\n"},
    {"check_then_help", {"-t", "a.conf", "-h"}, usage, 0},
    {"watch", {"-w"}, ret(0) + "[watch 0 -]\n", returned},
    {"watch_free_pins", {"-w", "5", "31", "-r"}, "[repeat]\n" + ret(0) + "[watch 80000020 -]\n", returned},
    {"watch_all_header_pins", {"-w", "all", "30"}, ret(0) + "[watch 4fffffff -]\n", returned},
    {"watch_a_file", {"-w", "examples/morvex.conf"}, ret(0) + "[watch 0 examples/morvex.conf]\n", returned},
    {"watch_pins_and_file_anywhere",
     {"5", "-l", "-w", "pad.conf", "31"},
     "[low latency]\n" + ret(0) + "[watch 80000020 pad.conf]\n",
     returned},
    {"watch_names_what_it_does_not_take",
     {"-w", "5", "32", "006", "x7", "x8", "-z"},
     ret(0) + "[watch 60 x7]\n",
     returned,
     "Argument \"32\" not taken: GPIO numbers are 0 to 31.\n"
     "Argument \"x8\" not taken: the key map is x7.\nArgument \"-z\" not taken: no such option.\n"},
    {"daemon_ignores_words_silently", {"my.conf", "5", "-x"}, ret(0), returned},
};

void PrintTo(const option_case &c, std::ostream *os) { *os << c.name; }

class OptionScan : public testing::TestWithParam<option_case> {};

TEST_P(OptionScan, OutputAndStatus) {
    const option_case &c = GetParam();
    std::vector<char *> argv{const_cast<char *>("morvex")};
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    const child_result r = run_in_child(
        [&] {
            const std::string r = ret(scan_options(static_cast<int>(argv.size()) - 1, argv.data()));
            std::printf("%s%s", r.c_str(), mode().c_str());
        },
        returned);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionScan, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<option_case> &i) { return std::string(i.param.name); });

}  // namespace

// The usage text whole: the options in the order d, r, l, k, t, w, v, h.
TEST(Usage, ListsEveryOptionOnce) {
    // The table above compares against usage_text itself, so this literal is what pins the
    // wording. A new option has to be added here too.
    EXPECT_EQ(std::string(usage_text),
              "Usage: morvex [option]\n"
              "Options:\n"
              "  -d    run as daemon\n"
              "  -r    force key repeats\n"
              "  -l    low latency: keys at the contact's first edge\n"
              "  -k    try to terminate running daemon\n"
              "  -t    check the configuration, or the file after -t, and exit\n"
              "  -w    watch the buttons, and the GPIO numbers after -w\n"
              "  -v    version\n"
              "  -h    this help\n");
}
