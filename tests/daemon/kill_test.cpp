// SPDX-License-Identifier: MIT
// Stopping a running daemon through its lock file: only the process that
// really holds the lock is sent SIGTERM.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    users_own,      // a file given to another user, read by that user's -k
    orphaned,       // a plain file whose lock outlives its taker's hold on it (see start_orphaned_lock)
    taker_exited,   // the same, the taker gone and reaped
};

struct kill_case {
    const char *name;
    lock_kind kind;
    bool holder_locks;    // the holder takes the lock on the file (or the link's target)
    const char *content;  // {holder}, {holder_hex}, {bystander} are filled in
    const char *out;
    const char *err;  // {path} is filled in too
    bool holder_terminated;
    bool hide_proc = false;     // -k runs where /proc shows nothing (an empty /proc mounted over it)
    bool service_owns = false;  // the password file names the file's owner as the service's user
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
    // Whoever holds it, a file of another user names a process of theirs;
    // the service's user is the one exception.
    {"other_owner", lock_kind::other_owner, true, "{holder}\n", "",
     "{path}: not owned by root, the service's user or this user, nothing sent\n", false},
    {"service_users_file", lock_kind::other_owner, true, "{holder}\n", "terminating {holder}\n", "", true, false, true},
    {"not_the_users", lock_kind::not_the_users, true, "{holder}\n", "",
     "{path}: not owned by root, the service's user or this user, nothing sent\n", false},
    // A user's -k takes root's, the service's and its own files; the kernel
    // then refuses to let it signal root's holder.
    {"root_file_read_by_user", lock_kind::read_by_user, true, "{holder}\n", "terminating {holder}\n",
     "kill: Operation not permitted\n", false},
    {"service_users_file_read_by_user", lock_kind::not_the_users, true, "{holder}\n", "terminating {holder}\n",
     "kill: Operation not permitted\n", false, false, true},
    {"own_file_read_by_user", lock_kind::users_own, true, "{holder}\n", "terminating {holder}\n",
     "kill: Operation not permitted\n", false},
    // The lock names a live process that no longer has the file open: its
    // number could be anyone's by now.
    {"lock_outlives_its_taker", lock_kind::orphaned, true, "{holder}\n", "",
     "{path}: process {holder} does not have it open, nothing sent\n", false},
    // A number that names nobody now; {gone} is what the kernel's F_GETLK
    // makes of it (see gone_message).
    {"lock_outlives_its_exited_taker", lock_kind::taker_exited, true, "{holder}\n", "", "{gone}", false},
    // Without /proc, root trusts only root's (or the service's) files.
    {"no_proc_own_file", lock_kind::regular, true, "{holder}\n", "terminating {holder}\n", "", true, true},
    {"no_proc_other_owner", lock_kind::other_owner, true, "{holder}\n", "",
     "{path}: not owned by root, the service's user or this user, nothing sent\n", false, true},
    {"no_proc_service_users_file", lock_kind::other_owner, true, "{holder}\n", "terminating {holder}\n", "", true, true,
     true},
};

// -k's refusal for a lock whose taker has exited: where pids are those of
// the lock's own namespace, F_GETLK still names the taker and -k finds it
// gone; from a child pid namespace the kernel names nobody (0).
std::string gone_message(const std::string &path, pid_t taker) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    const bool asked = fd >= 0 && fcntl(fd, F_GETLK, &holder) == 0;
    if (fd >= 0) close(fd);
    if (!asked || holder.l_type == F_UNLCK) return "F_GETLK found no lock";
    const std::string who = std::to_string(taker);
    if (holder.l_pid == taker) return path + ": process " + who + " does not have it open, nothing sent\n";
    if (holder.l_pid == 0) return path + ": not held by process " + who + ", nothing sent\n";
    return "F_GETLK named process " + std::to_string(holder.l_pid);
}

// Mounts of this process's own, seen by nobody else.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// With private mounts: an empty /proc over the real one.
bool hide_proc() { return mount("none", "/proc", "tmpfs", 0, nullptr) == 0; }

// With private mounts: a password file whose user "morvex" is `uid`.
bool service_user_is(const std::string &passwd, uid_t uid) {
    write_file(passwd, "root:x:0:0:root:/root:/bin/sh\nmorvex:x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                           "::/nonexistent:/usr/sbin/nologin\n");
    return chmod(passwd.c_str(), 0644) == 0 && mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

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
    const bool needs_root = c.kind == lock_kind::other_owner || c.kind == lock_kind::not_the_users ||
                            c.kind == lock_kind::read_by_user || c.kind == lock_kind::users_own;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    if ((c.hide_proc || c.service_owns) && geteuid() != 0) GTEST_SKIP() << "needs root for mounts of its own";
    if (needs_root) {
        const std::string probe = dir.file("probe");
        write_file(probe, "");
        // Run as one of these users, the chown succeeds and the file is still the runner's.
        if (geteuid() == nobody || geteuid() == someone) GTEST_SKIP() << "run as a user the cases need as another";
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

    pid_t keeper = -1;
    const pid_t holder =
        c.kind == lock_kind::orphaned       ? start_orphaned_lock(target.c_str(), orphan::taker_lives, keeper)
        : c.kind == lock_kind::taker_exited ? start_orphaned_lock(target.c_str(), orphan::taker_exits, keeper)
                                            : start_sleeper(c.holder_locks ? target.c_str() : nullptr);
    if (holder < 0 && keeper == -EINVAL) GTEST_SKIP() << "clone with CLONE_FILES alone is refused here (qemu-user)";
    const pid_t bystander = start_sleeper();
    ASSERT_GT(holder, 0);
    ASSERT_GT(bystander, 0);

    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(holder));
    auto expand = [&](const char *text) {
        std::string s = fill(text, "{holder_hex}", hex);
        s = fill(s, "{holder}", std::to_string(holder));
        s = fill(s, "{bystander}", std::to_string(bystander));
        if (c.kind == lock_kind::taker_exited) s = fill(s, "{gone}", gone_message(path, holder));
        return fill(s, "{path}", path);
    };
    const bool has_file = c.kind != lock_kind::missing && c.kind != lock_kind::directory && c.kind != lock_kind::fifo;
    if (has_file) write_file(target, expand(c.content));
    if (c.kind == lock_kind::other_owner || c.kind == lock_kind::not_the_users) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    if (c.kind == lock_kind::users_own) {
        ASSERT_EQ(chown(path.c_str(), someone, someone), 0);
    }
    if (c.kind == lock_kind::read_by_user || c.kind == lock_kind::not_the_users || c.kind == lock_kind::users_own) {
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    const child_result r = run_in_child([&] {
        if ((c.hide_proc || c.service_owns) && !private_mounts()) _exit(4);
        if (c.hide_proc && !hide_proc()) _exit(4);
        if (c.service_owns && !service_user_is(dir.file("passwd"), nobody)) _exit(5);
        if (c.kind == lock_kind::read_by_user && setuid(nobody) != 0) _exit(3);
        if ((c.kind == lock_kind::not_the_users || c.kind == lock_kind::users_own) && setuid(someone) != 0) _exit(3);
        daemonKill(path.c_str());
    });

    EXPECT_EQ(r.status, 99) << "daemonKill returns in every case";
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, expand(c.err));
    // An exited taker is reaped already; its number is not ours to signal.
    if (c.kind != lock_kind::taker_exited) {
        EXPECT_EQ(end_child(holder, c.holder_terminated ? 5000 : 0), c.holder_terminated ? SIGTERM : SIGKILL)
            << (c.holder_terminated ? "the holder must get SIGTERM" : "nothing may reach the holder");
    }
    EXPECT_EQ(end_child(bystander), SIGKILL) << "nothing may reach an unrelated process";
    if (keeper > 0) {
        EXPECT_EQ(end_child(keeper), SIGKILL) << "nor the sibling that keeps the lock";
    }
    if (has_file) {
        EXPECT_EQ(read_file(target), expand(c.content)) << "-k leaves the file alone";
    }
}

INSTANTIATE_TEST_SUITE_P(LockFiles, DaemonKill, ::testing::ValuesIn(kill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Whether `pid` (a child) is still running, not ended by any signal.
bool still_running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Make the next fork of this pid namespace get `pid`, as wrapping numbers would.
bool next_pid_is(pid_t pid) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0) return false;
    const std::string last = std::to_string(pid - 1);
    const bool ok = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(fd);
    return ok;
}

}  // namespace

// On the host's kernel, in a fresh pid and mount namespace: the process that
// took the lock exits while a sibling sharing its descriptors keeps the lock,
// and its number goes to a newcomer. -k leaves the newcomer alone; the real
// holder of a lock in the same namespace is still stopped.
TEST(DaemonKillStale, NumberReusedWhileTheLockLivesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string stale = dir.file("stale.pid");
    const std::string live = dir.file("live.pid");

    // Status 10 + step on a failed step, 77 where namespaces are refused.
    const child_result r = run_in_child([&] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
        const pid_t init = fork();
        if (init != 0) _exit(init > 0 ? wait_for(init, 8000) : 10);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, nullptr) != 0)
            _exit(77);
        pid_t keeper = -1;
        const pid_t taker = start_orphaned_lock(stale.c_str(), orphan::taker_exits, keeper);
        if (taker <= 0) _exit(keeper == -EINVAL ? 77 : 11);
        write_file(stale, std::to_string(taker) + "\n");
        if (!next_pid_is(taker)) _exit(12);
        const pid_t newcomer = start_sleeper();
        if (newcomer != taker) _exit(13);
        daemonKill(stale.c_str());
        if (!still_running(newcomer) || !still_running(keeper)) _exit(14);

        const pid_t holder = start_sleeper(live.c_str());
        write_file(live, std::to_string(holder) + "\n");
        daemonKill(live.c_str());
        if (wait_for(holder, 5000) != 128 + SIGTERM) _exit(15);
        std::fflush(nullptr);
        _exit(0);
    });
    if (r.status == 77) GTEST_SKIP() << "pid namespaces, or clone with CLONE_FILES alone, are refused here";
    ASSERT_EQ(r.status, 0) << "failed at step " << r.status - 10 << "; stderr: " << r.err;
    // The taker was process 2 of the namespace (1 is its init), and so is the newcomer.
    EXPECT_EQ(r.err, stale + ": not held by process 2, nothing sent\n");
    EXPECT_EQ(r.out, "terminating 4\n") << "the holder came after the newcomer (3 is the keeper)";
}
