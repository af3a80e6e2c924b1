// SPDX-License-Identifier: MIT
// Stopping a running daemon through its lock file: only the process that
// really holds the lock is sent SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "daemon.h"
#include "harness.h"

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t someone = 65533;  // a user other than the file's owner

enum class lock_kind {
    missing,        // no file at the path
    regular,        // a plain file of ours
    symlink,        // a link to a plain file of ours
    directory,      // a directory
    fifo,           // a named pipe
    other_owner,    // a plain file given to another user, read by root's -k
    not_the_users,  // a file given to another user, read by a third user's -k
    read_by_user,   // a root file, read by another user's -k
};

struct kill_case {
    const char *name;
    lock_kind kind;
    bool holder_locks;    // the holder takes the lock on the file (or the link's target)
    const char *content;  // {holder}, {holder_hex}, {bystander} are filled in
    const char *out;
    const char *err;  // {path} is filled in too
    bool holder_terminated;
};

const kill_case kill_cases[] = {
    {"no_file", lock_kind::missing, false, "", "", "{path}: No such file or directory\n", false},
    {"empty", lock_kind::regular, true, "", "", "", false},
    {"no_number", lock_kind::regular, true, "pid\n", "", "", false},
    {"zero", lock_kind::regular, true, "0\n", "", "", false},
    {"negative", lock_kind::regular, true, "-{holder}\n", "", "", false},
    {"hex_not_held", lock_kind::regular, false, "0x1f\n", "", "{path}: not held by process 31, nothing sent\n", false},
    {"ten_digits_and_more", lock_kind::regular, false, "12345678901234\n", "",
     "{path}: not held by process 1234567890, nothing sent\n", false},
    {"held", lock_kind::regular, true, "{holder}\n", "terminating {holder}\n", "", true},
    {"held_hex", lock_kind::regular, true, "{holder_hex}\n", "terminating {holder}\n", "", true},
    {"held_with_old_tail", lock_kind::regular, true, "{holder}\n99999999\n", "terminating {holder}\n", "", true},
    {"stale_live_process", lock_kind::regular, false, "{bystander}\n", "",
     "{path}: not held by process {bystander}, nothing sent\n", false},
    {"planted_other_pid", lock_kind::regular, true, "{bystander}\n", "",
     "{path}: held by process {holder}, not by process {bystander}, nothing sent\n", false},
    {"symlink", lock_kind::symlink, true, "{holder}\n", "", "{path}: Too many levels of symbolic links\n", false},
    {"directory", lock_kind::directory, false, "", "", "{path}: not a regular file, nothing sent\n", false},
    {"fifo", lock_kind::fifo, false, "", "", "{path}: not a regular file, nothing sent\n", false},
    {"other_owner", lock_kind::other_owner, true, "{holder}\n", "terminating {holder}\n", "", true},
    {"not_the_users", lock_kind::not_the_users, true, "{holder}\n", "",
     "{path}: not owned by this user or root, nothing sent\n", false},
    {"root_file_read_by_user", lock_kind::read_by_user, true, "{holder}\n", "terminating {holder}\n",
     "kill: Operation not permitted\n", false},
};

void PrintTo(const kill_case &c, std::ostream *os) { *os << c.name; }

std::string fill(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

class DaemonKill : public ::testing::TestWithParam<kill_case> {
protected:
    void TearDown() override { end_all_children(); }
};

TEST_P(DaemonKill, SignalsOnlyTheLockHolder) {
    const kill_case &c = GetParam();
    const bool needs_root =
        c.kind == lock_kind::other_owner || c.kind == lock_kind::not_the_users || c.kind == lock_kind::read_by_user;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    if (needs_root) {
        const std::string probe = dir.file("probe");
        write_file(probe, "");
        if (chown(probe.c_str(), nobody, nobody) != 0) GTEST_SKIP() << "needs the right to give files to another user";
    }
    const std::string path = dir.file("morvex.pid");
    const std::string target = c.kind == lock_kind::symlink ? dir.file("real.pid") : path;

    if (c.kind == lock_kind::directory) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    if (c.kind == lock_kind::fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (c.kind == lock_kind::symlink) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }

    const pid_t holder = start_sleeper(c.holder_locks ? target.c_str() : nullptr);
    const pid_t bystander = start_sleeper();
    ASSERT_GT(holder, 0);
    ASSERT_GT(bystander, 0);

    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(holder));
    auto expand = [&](const char *text) {
        std::string s = fill(text, "{holder_hex}", hex);
        s = fill(s, "{holder}", std::to_string(holder));
        s = fill(s, "{bystander}", std::to_string(bystander));
        return fill(s, "{path}", path);
    };
    const bool has_file = c.kind != lock_kind::missing && c.kind != lock_kind::directory && c.kind != lock_kind::fifo;
    if (has_file) write_file(target, expand(c.content));
    if (c.kind == lock_kind::other_owner || c.kind == lock_kind::not_the_users) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    if (c.kind == lock_kind::read_by_user || c.kind == lock_kind::not_the_users) {
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    const child_result r = run_in_child([&] {
        if (c.kind == lock_kind::read_by_user && setuid(nobody) != 0) _exit(3);
        if (c.kind == lock_kind::not_the_users && setuid(someone) != 0) _exit(3);
        daemonKill(path.c_str());
    });

    EXPECT_EQ(r.status, 99) << "daemonKill returns in every case";
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    EXPECT_EQ(end_child(holder, c.holder_terminated ? 5000 : 0), c.holder_terminated ? SIGTERM : SIGKILL)
        << (c.holder_terminated ? "the holder must get SIGTERM" : "nothing may reach the holder");
    EXPECT_EQ(end_child(bystander), SIGKILL) << "nothing may reach an unrelated process";
    if (has_file) {
        EXPECT_EQ(read_file(target), expand(c.content)) << "-k leaves the file alone";
    }
}

INSTANTIATE_TEST_SUITE_P(LockFiles, DaemonKill, ::testing::ValuesIn(kill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
