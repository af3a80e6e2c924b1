// SPDX-License-Identifier: MIT
// Readiness for a service manager: one datagram to $NOTIFY_SOCKET, a path
// or an abstract name, and nothing at all without one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "daemon.h"
#include "harness.h"

namespace {

// Each case binds a real Unix datagram socket in the parent, sets or clears NOTIFY_SOCKET, and
// runs daemonNotifyReady in a child that inherits it. The child's printed pid then becomes the
// MAINPID expected in the datagram. A case with arrives false still has a listener bound, so a
// message sent there by mistake would be seen.
struct notify_case {
    const char *name;
    const char *variable;  // {dir} is the test's directory; nullptr: unset
    const char *bound;     // where the listener is bound ("@" first: abstract)
    bool arrives;
};

const notify_case notify_cases[] = {
    {"path", "{dir}/notify", "{dir}/notify", true}, {"abstract", "@morvex-test-{pid}", "@morvex-test-{pid}", true},
    {"unset", nullptr, "{dir}/notify", false},      {"empty", "", "{dir}/notify", false},
    {"relative", "notify", "{dir}/notify", false},
};

std::string expand(std::string text, const std::string &dir) {
    // Each pass searches from the start again, so the replacement must not itself contain the
    // placeholder or the loop would not end.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    for (std::size_t at; (at = text.find("{pid}")) != std::string::npos;) text.replace(at, 5, std::to_string(getpid()));
    return text;
}

class DaemonNotify : public ::testing::TestWithParam<notify_case> {};

TEST_P(DaemonNotify, TellsOnlyAManagerThatAsked) {
    const notify_case &c = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string bound = expand(c.bound, dir.path);

    // Non-blocking, so that recv returns at once in the cases where nothing is sent.
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves a zero byte after a path, since copy writes no terminator and addr
    // starts zeroed.
    ASSERT_LT(bound.size(), sizeof addr.sun_path);
    bound.copy(addr.sun_path, bound.size());
    if (bound[0] == '@') addr.sun_path[0] = '\0';
    // The length stops at the last byte of the name. In an abstract name every counted byte is
    // significant, so passing the whole structure would bind a different name.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bound.size())),
              0);

    if (c.variable != nullptr)
        setenv("NOTIFY_SOCKET", expand(c.variable, dir.path).c_str(), 1);
    else
        unsetenv("NOTIFY_SOCKET");
    // Run from the directory, so that a relative name would find the socket.
    const child_result r = run_in_child([&] {
        if (chdir(dir.path.c_str()) != 0) _exit(3);
        std::printf("%d", static_cast<int>(getpid()));
        std::fflush(stdout);
        daemonNotifyReady();
    });
    unsetenv("NOTIFY_SOCKET");
    // A failed chdir leaves with 3 and is caught here.
    EXPECT_EQ(r.status, 99);
    EXPECT_EQ(r.err, "");

    // One byte is held back from recv so that got stays terminated for the message below.
    char got[128] = {};
    const ssize_t n = recv(listener, got, sizeof got - 1, 0);
    close(listener);
    if (c.arrives) {
        ASSERT_GT(n, 0) << "no datagram";
        EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), "READY=1\nMAINPID=" + r.out + "\n");
    } else {
        EXPECT_LT(n, 0) << "sent: " << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, DaemonNotify, ::testing::ValuesIn(notify_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The address holds 107 bytes of a name and its end: a longer one cannot be
// reached, and the daemon says so once, however often it tries.
struct length_case {
    const char *name;
    bool abstract;
    std::size_t length;  // of $NOTIFY_SOCKET, '@' included
    bool fits;
};

const length_case length_cases[] = {
    {"longest_path", false, 107, true},
    {"path_too_long", false, 108, false},
    {"longest_abstract", true, 107, true},
    {"abstract_too_long", true, 200, false},
};

void PrintTo(const length_case &c, std::ostream *os) { *os << c.name; }

class DaemonNotifyLength : public ::testing::TestWithParam<length_case> {};

TEST_P(DaemonNotifyLength, ANameTooLongIsLoggedOnce) {
    const length_case &c = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    if (const char *missing = fake_log_start()) GTEST_SKIP() << "needs " << missing << " for its own system log";
    fake_log_clear();
    std::string name = c.abstract ? "@morvex-" + std::to_string(getpid()) + "-" : dir.path + "/";
    ASSERT_LT(name.size(), c.length);
    name.append(c.length - name.size(), 'n');

    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    if (c.fits) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        name.copy(addr.sun_path, name.size());
        if (c.abstract) addr.sun_path[0] = '\0';
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
    }
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const child_result r = run_in_child([] {
        daemonNotifyReady();
        daemonNotifyReady();
    });
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(r.status, 99);

    std::vector<std::string> logged;
    for (const log_line &l : fake_log_read(2, 500)) logged.push_back(l.text);
    char got[64] = {};
    const ssize_t n = recv(listener, got, sizeof got, 0);
    close(listener);
    if (c.fits) {
        EXPECT_GT(n, 0) << "no datagram";
        EXPECT_EQ(logged, std::vector<std::string>{});
    } else {
        EXPECT_EQ(logged, std::vector<std::string>{"Could not notify " + name + ": File name too long"});
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DaemonNotifyLength, ::testing::ValuesIn(length_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
