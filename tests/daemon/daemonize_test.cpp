// SPDX-License-Identifier: MIT
// Detaching for real: the daemon is a grandchild of the test, which takes it
// over as child subreaper and gives it a private system log.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "daemon.h"
#include "harness.h"

namespace {

// Starts daemons through daemonize and judges them from outside: by their log lines, lock file,
// /proc entries and exit status. launch forks an invoking process that detaches and ends, while
// the daemon, orphaned by that, becomes a child of the test and can be waited for. Two files link
// the sides: the lock file tells the test the daemon's pid, and the `go` file lets the daemon
// enter its loop. Tests read the start-up log lines first, since launch may return while the
// daemon is still setting itself up.
constexpr int info = LOG_USER | LOG_INFO;
constexpr int warning = LOG_USER | LOG_WARNING;
constexpr int log_wait_ms = 5000;
constexpr int quiet_ms = 300;   // how long "nothing happens" is watched
constexpr int leaked_fd = 100;  // a descriptor the daemon inherits and must close

// Must match the form read_log builds. LOG_USER | LOG_INFO is 8 | 6 = 14, so line(info,
// "Exiting.") gives "14 morvex: Exiting.".
std::string line(int priority, const std::string &text) { return std::to_string(priority) + " morvex: " + text; }

std::vector<std::string> read_log(std::size_t count, int timeout_ms = log_wait_ms) {
    std::vector<std::string> out;
    for (const log_line &l : fake_log_read(count, timeout_ms))
        out.push_back(std::to_string(l.priority) + " " + l.ident + ": " + l.text);
    return out;
}

// The process that holds a write-conflicting lock on the file, or 0.
pid_t lock_holder(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct flock fl {};
    // F_GETLK sets no lock: it overwrites `fl` with a lock that would conflict, or sets l_type to
    // F_UNLCK when there is none. The zeroed l_start and l_len mean the whole file.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool ok = fcntl(fd, F_GETLK, &fl) == 0;
    close(fd);
    return ok && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

// waitpid returns 0 only for a child that has not ended. A child that has ended is reaped here, so
// its status is gone for a later wait.
bool still_running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Field `key` of /proc/<pid>/status, e.g. "Umask" -> "0027".
std::string proc_status(pid_t pid, const std::string &key) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/status", "");
    // The leading newline and the ":\t" make the key match a whole field name. They add three
    // characters, so for "Umask" the value starts 5 + 3 = 8 past `at`.
    const std::size_t at = text.find("\n" + key + ":\t");
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

// The kernel prints signal sets in hex with signal n at bit n - 1: SIGTERM, 15, is bit 14, or
// 0x4000.
bool mask_has(const std::string &hex, int sig) { return (std::strtoull(hex.c_str(), nullptr, 16) >> (sig - 1)) & 1U; }

// The invoking process: stderr into a file, the log's socket to take
// descriptor 3 (the lock file's number once everything was closed), and an
// inherited descriptor that must not survive. After detaching it polls like
// the daemon's loop once `go` exists.
[[noreturn]] void invoke(const char *workdir, const char *lock, const char *err_path, const char *go) {
    // An empty mask to start from, so that the 0027 found later can only be the daemon's own
    // setting.
    umask(0);
    const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    // With 3 and up closed, this open gets descriptor 3. The copy moves to leaked_fd and 3 is
    // closed again, which leaves it free for the log's socket.
    const int leak = open(err_path, O_RDONLY);
    dup2(leak, leaked_fd);
    close(leak);

    // Handlers survive fork, so the daemon still has this one after detaching. Without it SIGUSR1
    // would take its default action and end the process.
    struct sigaction extra {};
    extra.sa_handler = signal_handler;  // a signal the daemon does not expect
    sigaction(SIGUSR1, &extra, nullptr);

    daemonize(workdir, lock);
    while (access(go, F_OK) != 0) usleep(1000);
    for (;;) {
        daemonHandlePending();
        usleep(4000);
    }
}

// Fixture with a fresh directory for each test's lock, stderr and `go` files. SetUp needs the
// private log and the right to adopt orphans, and skips the test when either is not to be had.
class Detach : public ::testing::Test {
protected:
    // Stays the first member: the initializers below call dir.file, and members are initialized in
    // the order of their declaration.
    temp_dir dir;
    std::string lock = dir.file("morvex.pid");
    std::string err_path = dir.file("stderr");
    std::string go = dir.file("go");

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        if (const char *missing = fake_log_start()) GTEST_SKIP() << "needs " << missing << " for its own system log";
        // A process whose parent ends goes to the nearest subreaper above it. Without this the
        // daemon would go to another process, and waitpid here could not collect it.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            GTEST_SKIP() << "needs to adopt the detached daemon as child subreaper";
        fake_log_clear();
    }

    // Runs after a failed ASSERT too, so a test that stops halfway does not leave its daemon
    // behind.
    void TearDown() override { end_all_children(); }

    // Start a daemon; the invoking process's exit status.
    int launch(const std::string &workdir, bool go_now = true) {
        // Written before the fork, so the daemon finds it on its first look. With go_now false the
        // daemon stays detached but outside its loop until the test writes the file.
        if (go_now) write_file(go, "");
        const pid_t invoker = fork();
        if (invoker == 0) invoke(workdir.c_str(), lock.c_str(), err_path.c_str(), go.c_str());
        return wait_for(invoker, log_wait_ms);
    }

    // The daemon that wrote the lock file.
    pid_t daemon_pid() { return std::atoi(read_file(lock, "").c_str()); }
};

TEST_F(Detach, StartsDetachedHoldingTheLock) {
    ASSERT_EQ(launch(dir.path), 0) << "the invoking process ends with status 0";
    EXPECT_EQ(read_log(2), (std::vector<std::string>{line(info, "Daemon starting"), line(info, "Daemon running.")}));
    const pid_t pid = daemon_pid();
    // atoi gives 0 for a missing or empty lock file, and kill(0, ...) would signal the test's own
    // process group; hence the check before the pid is used.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_file(lock), std::to_string(pid) + "\n");
    EXPECT_EQ(lock_holder(lock), pid) << "the daemon holds the lock after its last log call";
    EXPECT_EQ(getsid(pid), pid) << "a session of its own";

    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(proc_status(pid, "Umask"), "0027");
    const std::string blocked = proc_status(pid, "SigBlk");
    for (const int sig : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN})
        EXPECT_TRUE(mask_has(blocked, sig)) << strsignal(sig) << " blocked";
    const std::string caught = proc_status(pid, "SigCgt");
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) EXPECT_TRUE(mask_has(caught, sig)) << strsignal(sig) << " handled";

    // Descriptors: standard ones on the null device, the lock file, and at
    // most the log's socket; nothing inherited.
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fd_dir.c_str());
    ASSERT_NE(d, nullptr);
    int lock_fds = 0;
    std::vector<std::string> seen;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        struct stat fs {};
        ASSERT_EQ(stat((fd_dir + "/" + e->d_name).c_str(), &fs), 0);
        if (fd <= STDERR_FILENO) {
            EXPECT_TRUE(S_ISCHR(fs.st_mode) && fs.st_rdev == makedev(1, 3))
                << "descriptor " << fd << " must be the null device";
            seen.push_back(e->d_name);
        } else if (fs.st_ino == st.st_ino && fs.st_dev == st.st_dev) {
            // Inode and device number together name a file; an inode number alone may occur again
            // on another file system.
            ++lock_fds;
        } else {
            EXPECT_TRUE(S_ISSOCK(fs.st_mode)) << "unexpected descriptor " << fd;
        }
    }
    closedir(d);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"})) << "all three standard descriptors open";
    EXPECT_EQ(lock_fds, 1);

    EXPECT_EQ(read_file(err_path), "morvex: Daemon starting\n")
        << "after detaching nothing reaches the invoker's standard error";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(read_log(1), (std::vector<std::string>{line(info, "Exiting.")}));
    // The log line does not show that the daemon is done, so the lock file is looked at only after
    // its exit has been collected.
    EXPECT_EQ(wait_for(pid, log_wait_ms), 0);
    EXPECT_EQ(read_file(lock), "<missing>");
}

// One signal to send and the log line expected in answer.
struct signal_step {
    int sig;
    bool before_loop;  // sent before the daemon's loop has started
    const char *log;   // the line it leads to
    int priority;
};

struct signal_case {
    const char *name;
    std::vector<signal_step> steps;  // the last one ends the daemon
};

// In hup_and_int_before_loop both signals are already noted when the loop starts, and the SIGHUP
// line must come before the exit.
const signal_case signal_cases[] = {
    {"term", {{SIGTERM, false, "Exiting.", info}}},
    {"int", {{SIGINT, false, "Exiting.", info}}},
    {"hup_goes_on",
     {{SIGHUP, false, "Received SIGHUP.", warning},
      {SIGHUP, false, "Received SIGHUP.", warning},
      {SIGTERM, false, "Exiting.", info}}},
    {"unhandled_goes_on",
     {{SIGUSR1, false, "Unhandled signal User defined signal 1", warning}, {SIGINT, false, "Exiting.", info}}},
    {"term_before_loop", {{SIGTERM, true, "Exiting.", info}}},
    {"hup_and_int_before_loop", {{SIGHUP, true, "Received SIGHUP.", warning}, {SIGINT, true, "Exiting.", info}}},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the raw
// bytes of the struct.
void PrintTo(const signal_case &c, std::ostream *os) { *os << c.name; }

class DetachSignals : public Detach, public ::testing::WithParamInterface<signal_case> {};

// Early signals are sent while the daemon waits for `go`, and must show no effect until the loop
// runs; the others are sent one at a time afterwards.
TEST_P(DetachSignals, LoggedAndActedOnByTheLoop) {
    const signal_case &c = GetParam();
    ASSERT_EQ(launch(dir.path, false), 0);
    ASSERT_EQ(read_log(2).size(), 2u);
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);

    std::vector<std::string> waiting;
    for (const signal_step &s : c.steps)
        if (s.before_loop) {
            ASSERT_EQ(kill(pid, s.sig), 0);
            waiting.push_back(line(s.priority, s.log));
        }
    if (!waiting.empty()) {
        // An absence can only be watched for a while: quiet_ms must pass with no line before the
        // early signals count as merely noted.
        EXPECT_TRUE(read_log(1, quiet_ms).empty()) << "nothing is done before the loop runs";
        EXPECT_TRUE(still_running(pid));
        EXPECT_EQ(lock_holder(lock), pid);
    }
    write_file(go, "");
    // With no early signals both sides are empty, and the comparison holds without a line.
    EXPECT_EQ(read_log(waiting.size()), waiting);

    for (const signal_step &s : c.steps) {
        if (s.before_loop) continue;
        ASSERT_EQ(kill(pid, s.sig), 0);
        // Waiting for the line before the next signal matters: pending standard signals do not
        // queue, so the two SIGHUPs of hup_goes_on could merge into one.
        EXPECT_EQ(read_log(1), (std::vector<std::string>{line(s.priority, s.log)}));
        // Compared by address, as steps may have equal contents. The last step ends the daemon, so
        // there is no lock left to look at.
        if (&s != &c.steps.back()) {
            EXPECT_EQ(lock_holder(lock), pid) << "still running after " << strsignal(s.sig);
            EXPECT_EQ(read_file(lock), std::to_string(pid) + "\n");
        }
    }
    EXPECT_EQ(wait_for(pid, log_wait_ms), 0);
    EXPECT_EQ(read_file(lock), "<missing>") << "the lock file is removed on the way out";
}

// The lambda makes the case name the test's suffix, as in
// Signals/DetachSignals.LoggedAndActedOnByTheLoop/term. GoogleTest wants these unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, DetachSignals, ::testing::ValuesIn(signal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the test puts at the lock file's path before the daemon starts; no_dir instead moves the
// path into a directory that does not exist.
enum class planted { symlink, dangling_symlink, directory, fifo, other_owner, hard_link, no_dir };

struct refuse_case {
    const char *name;
    planted what;
};

const refuse_case refuse_cases[] = {
    {"symlink", planted::symlink},         {"dangling_symlink", planted::dangling_symlink},
    {"directory", planted::directory},     {"fifo", planted::fifo},
    {"other_owner", planted::other_owner}, {"hard_link", planted::hard_link},
    {"no_directory", planted::no_dir},
};

void PrintTo(const refuse_case &c, std::ostream *os) { *os << c.name; }

class DetachRefuses : public Detach, public ::testing::WithParamInterface<refuse_case> {};

TEST_P(DetachRefuses, LockFileNotItsOwn) {
    const refuse_case &c = GetParam();
    const std::string victim = dir.file("victim");
    const std::string victim_content = "precious\n";
    switch (c.what) {
    case planted::symlink:
        write_file(victim, victim_content);
        ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
        break;
    case planted::dangling_symlink:
        ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
        break;
    case planted::directory:
        ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
        break;
    case planted::fifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
        break;
    case planted::other_owner:
        write_file(lock, victim_content);
        // As that user the chown succeeds and the file is still the runner's.
        if (geteuid() == 65534) GTEST_SKIP() << "run as the user the case needs as another";
        if (chown(lock.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs the right to give a file to another user";
        break;
    case planted::hard_link:
        write_file(victim, victim_content);
        ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0);
        break;
    case planted::no_dir:
        lock = dir.file("none/morvex.pid");
        break;
    }

    ASSERT_EQ(launch(dir.path), 0);
    EXPECT_EQ(read_log(2), (std::vector<std::string>{line(info, "Daemon starting"),
                                                     line(info, "Could not open lock file " + lock + ". Exiting.")}));
    pid_t who = -1;
    EXPECT_EQ(wait_any(who, log_wait_ms), 1);
    if (c.what == planted::other_owner) {
        EXPECT_EQ(read_file(lock), victim_content);
    } else if (c.what == planted::dangling_symlink) {
        EXPECT_EQ(read_file(victim), "<missing>") << "no file made through the link";
    } else if (c.what != planted::no_dir && c.what != planted::directory && c.what != planted::fifo) {
        EXPECT_EQ(read_file(victim), victim_content);
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, DetachRefuses, ::testing::ValuesIn(refuse_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A service manager that started the invoking process sees it end at once:
// by then the daemon must have named itself the main process, and said no
// more until its start-up is done.
TEST_F(Detach, NamesItselfTheMainProcessBeforeTheParentEnds) {
    const std::string socket_path = dir.file("notify");
    const int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    socket_path.copy(addr.sun_path, socket_path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);

    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    const int status = launch(dir.path);
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(status, 0);
    char got[64] = {};
    const ssize_t n = recv(listener, got, sizeof got - 1, MSG_DONTWAIT);
    EXPECT_EQ(read_log(2), (std::vector<std::string>{line(info, "Daemon starting"), line(info, "Daemon running.")}));
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_GT(n, 0) << "nothing had arrived when the invoking process ended";
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), "MAINPID=" + std::to_string(pid) + "\n");
    EXPECT_LT(recv(listener, got, sizeof got, MSG_DONTWAIT), 0) << "one datagram only";
    close(listener);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid, log_wait_ms), 0);
}

TEST_F(Detach, SecondInstanceLeavesTheFirstAlone) {
    ASSERT_EQ(launch(dir.path), 0);
    ASSERT_EQ(read_log(2).size(), 2u);
    const pid_t first = daemon_pid();
    ASSERT_GT(first, 0);

    EXPECT_EQ(launch(dir.path), 0) << "the second start still counts as successful";
    EXPECT_EQ(read_log(2), (std::vector<std::string>{line(info, "Daemon starting"),
                                                     line(info, "Could not lock lock file " + lock + ". Exiting.")}));
    pid_t second = -1;
    EXPECT_EQ(wait_any(second, log_wait_ms), 1);
    EXPECT_NE(second, first);
    // The loser must fail at the lock before it writes; otherwise its own pid would stand here and
    // daemonKill would signal the wrong process.
    EXPECT_EQ(read_file(lock), std::to_string(first) + "\n");
    EXPECT_EQ(lock_holder(lock), first);

    const child_result k = run_in_child([&] { daemonKill(lock.c_str()); });
    EXPECT_EQ(k.out, "terminating " + std::to_string(first) + "\n");
    EXPECT_EQ(read_log(1), (std::vector<std::string>{line(info, "Exiting.")}));
    EXPECT_EQ(wait_for(first, log_wait_ms), 0);
    EXPECT_EQ(read_file(lock), "<missing>");
}

TEST_F(Detach, WritesOverAStaleFileThatKillStillReads) {
    // Longer than a pid line, so that a tail is left over. With pid 4321 the file becomes
    // "4321\n67890123\n", and atoi in daemon_pid stops at the first newline.
    const std::string old = "1234567890123\n";
    write_file(lock, old);
    ASSERT_EQ(launch(dir.path), 0);
    ASSERT_EQ(read_log(2).size(), 2u);
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    const std::string now = std::to_string(pid) + "\n";
    EXPECT_EQ(read_file(lock), now + old.substr(now.size())) << "not truncated";

    const child_result k = run_in_child([&] { daemonKill(lock.c_str()); });
    EXPECT_EQ(k.out, "terminating " + std::to_string(pid) + "\n");
    EXPECT_EQ(k.err, "");
    EXPECT_EQ(wait_for(pid, log_wait_ms), 0);
}

TEST_F(Detach, GoesOnWhenTheDirectoryIsMissing) {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(launch(dir.file("no-such-dir")), 0);
    EXPECT_EQ(read_log(2), (std::vector<std::string>{line(info, "Daemon starting"), line(info, "Daemon running.")}));
    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    // readlink adds no terminating NUL; the zeroed buffer and the byte held back supply it.
    char cwd[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    ASSERT_GT(readlink(link.c_str(), cwd, sizeof cwd - 1), 0);
    // The daemon inherits the test's directory through fork and keeps it when it cannot change to
    // the one it was given.
    EXPECT_STREQ(cwd, here);
    EXPECT_EQ(read_file(err_path), "morvex: Daemon starting\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid, log_wait_ms), 0);
}

TEST_F(Detach, ParentInitLeavesTheProcessAlone) {
    // In a new process namespace the grandchild's parent is process 1.
    const child_result r = run_in_child([&] {
        // unshare leaves the caller in its old namespace and moves only children forked later. The
        // first of them is process 1 there, so its own child sees 1 as its parent.
        if (unshare(CLONE_NEWPID) != 0) {
            std::printf("no process namespace\n");
            return;
        }
        const pid_t init = fork();
        if (init == 0) {
            const pid_t inner = fork();
            if (inner == 0) {
                // An unchanged pid after daemonize shows that the caller itself came back, not a
                // forked copy.
                const pid_t before = getpid();
                const pid_t parent = getppid();
                daemonize(dir.path.c_str(), lock.c_str());
                std::printf("parent %d same %d\n", static_cast<int>(parent), getpid() == before);
                // Death by a signal does not flush stdio, so without this the line would be lost
                // when stdout is a pipe or file.
                std::fflush(stdout);
                raise(SIGTERM);
                // Reached only if SIGTERM no longer ends the process; the status is then not a
                // signal's and the parent prints "ended -1".
                _exit(7);
            }
            int status = 0;
            waitpid(inner, &status, 0);
            std::printf("ended %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(init, &status, 0);
    });
    // The child can report only through its output, so the skip is decided here from the text it
    // printed.
    if (r.out == "no process namespace\n") GTEST_SKIP() << "needs a process namespace";
    EXPECT_EQ(r.out, "parent 1 same 1\nended " + std::to_string(SIGTERM) + "\n")
        << "returns at once; SIGTERM keeps its default action";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(lock), "<missing>");
    EXPECT_TRUE(read_log(1, quiet_ms).empty()) << "nothing logged";
}

}  // namespace
