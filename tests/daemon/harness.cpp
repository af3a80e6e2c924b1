// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Bound datagram socket behind /dev/log. It stays -1 until every step of fake_log_start has
// succeeded, so a later call can tell whether the setup is already in place.
int log_socket = -1;

// Monotonic time, so setting the wall clock can neither stretch nor cut short a deadline built on
// it.
long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// "<14>Dec 22 02:50:00 morvex: Daemon running." -> {14, "morvex", "Daemon running."}
log_line parse_line(const std::string &raw) {
    log_line line;
    const std::size_t close = raw.find('>');
    // Input without a leading "<...>" is kept whole as text, with priority -1 to mark it.
    if (raw.empty() || raw[0] != '<' || close == std::string::npos) return {-1, "", raw};
    line.priority = std::atoi(raw.substr(1, close - 1).c_str());
    const std::size_t colon = raw.find(": ", close);
    if (colon == std::string::npos) return {line.priority, "", raw.substr(close + 1)};
    // The ident is the word right before the first ": ". The colons in "02:50:00" are followed by
    // digits, so they don't match, and in the example this finds the space before "morvex".
    const std::size_t space = raw.rfind(' ', colon);
    line.ident = raw.substr(space + 1, colon - space - 1);
    line.text = raw.substr(colon + 2);
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\0')) line.text.pop_back();
    return line;
}

// Exit code 3 gives 3; death by SIGTERM (15) gives 143.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Callback for nftw: remove takes both files and empty directories, and a nonzero result stops the
// walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

const char *fake_log_start() {
    if (log_socket >= 0) return nullptr;
    if (unshare(CLONE_NEWNS) != 0) return "a private mount namespace";
    // Where mounts are shared they propagate between namespaces; without this the tmpfs over /dev
    // could reach the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "making / private in its own mount namespace";
    // In a user namespace no device node can be made: keep the real null
    // device reachable through a bind mount before /dev is covered.
    char stage[] = "/tmp/morvex-null-XXXXXX";
    // A bind mount of a device needs an existing file to sit on, hence a real temporary file and
    // not just a name.
    const int stage_fd = mkstemp(stage);
    if (stage_fd < 0) return "a file in /tmp to stage the null device on";
    close(stage_fd);
    const bool staged = mount("/dev/null", stage, nullptr, MS_BIND, nullptr) == 0;
    const bool covered = mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
    // The umask trims the mode given to mknod, so chmod sets it again.
    bool have_null = covered && mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0 && chmod("/dev/null", 0666) == 0;
    if (covered && !have_null && staged) {
        const int fd = open("/dev/null", O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) close(fd);
        have_null = fd >= 0 && mount(stage, "/dev/null", nullptr, MS_BIND, nullptr) == 0;
    }
    // The bind on /dev/null is a mount of its own and survives this. The stage must be detached
    // before the unlink, which is refused on a mount point.
    if (staged) umount2(stage, MNT_DETACH);
    unlink(stage);
    if (!have_null) return "a null device in a private /dev";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "a socket for its own system log";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "binding its own /dev/log";
    }
    // Sending to a socket file needs write permission on it, and bind applied the umask.
    chmod("/dev/log", 0666);
    log_socket = fd;
    return nullptr;
}

void fake_log_clear() {
    char buf[2048];
    while (recv(log_socket, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

std::vector<log_line> fake_log_read(std::size_t count, int timeout_ms) {
    std::vector<log_line> lines;
    const long deadline = now_ms() + timeout_ms;
    while (lines.size() < count) {
        const long left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{log_socket, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check, which alone ends
        // the wait; the result may then hold fewer than `count` lines.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[2048];
        const ssize_t n = recv(log_socket, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) lines.push_back(parse_line(std::string(buf, static_cast<std::size_t>(n))));
    }
    return lines;
}

temp_dir::temp_dir() {
    char name[] = "/tmp/morvex-daemon-XXXXXX";
    // On failure path stays empty; callers test for that, and the destructor then removes nothing.
    if (mkdtemp(name) != nullptr) path = name;
}

temp_dir::~temp_dir() {
    // FTW_DEPTH visits content before its directory, which must be empty to be removed; FTW_PHYS
    // removes links without following them.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path, const std::string &missing) {
    // A symbolic link counts as missing, and O_NONBLOCK keeps a fifo with no writer from blocking
    // the open.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return missing;
    std::string content;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return content;
}

void write_file(const std::string &path, const std::string &content) {
    // An existing file is truncated in place, so its owner and a lock held by another process
    // survive. Closing it would drop a record lock the calling process itself held on it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
}

int wait_for(pid_t pid, int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return decode(status);
        // With no such child to wait for, the result is timed_out at once, without using up the
        // deadline.
        if (got < 0 && errno != EINTR) return timed_out;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return timed_out;
        }
        usleep(1000);
    }
}

int wait_any(pid_t &who, int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    int status = 0;
    who = -1;
    for (;;) {
        const pid_t got = waitpid(-1, &status, WNOHANG);
        if (got > 0) {
            who = got;
            return decode(status);
        }
        if (got < 0 && errno != EINTR) return timed_out;
        // Unlike wait_for, this kills nothing: the children run on and `who` stays -1.
        if (now_ms() >= deadline) return timed_out;
        usleep(1000);
    }
}

int end_child(pid_t pid, int grace_ms) {
    // A signal already sent may take a moment to act (under an emulator, say).
    int status = 0;
    const long deadline = now_ms() + grace_ms;
    // The status is checked once even with a grace of 0, so a child that is already dead reports
    // its own end.
    pid_t got = 0;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < deadline) usleep(1000);
    // The offset keeps exit codes apart from signal numbers: exit code 0 gives 256, SIGTERM gives
    // 15.
    if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 256 + WEXITSTATUS(status);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 256 + WEXITSTATUS(status);
}

void end_all_children() {
    const std::string self = std::to_string(getpid());
    // An unreadable list comes back empty, and the loop then does nothing.
    const std::string list = read_file("/proc/" + self + "/task/" + self + "/children", "");
    std::size_t at = 0;
    while (at < list.size()) {
        const long pid = std::strtol(list.c_str() + at, nullptr, 10);
        // With "12 34 " the numbers are read at offsets 0 and 3; the next offset, 6, is the end.
        if (pid > 0) end_child(static_cast<pid_t>(pid));
        const std::size_t space = list.find(' ', at);
        if (space == std::string::npos) break;
        at = space + 1;
    }
}

pid_t start_sleeper(const char *lock_path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals are inherited through fork; a blocked SIGTERM would
        // never end this child.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        close(ready[0]);
        char ok = 'n';
        if (lock_path == nullptr) {
            ok = 'y';
        } else {
            // The descriptor is left open on purpose, since closing it would release the lock.
            const int fd = open(lock_path, O_RDWR | O_CREAT, 0600);
            if (fd >= 0 && lockf(fd, F_TLOCK, 0) == 0) ok = 'y';
        }
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking.
    close(ready[1]);
    char ok = 'n';
    const bool told = pid > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!told || ok != 'y') {
        if (pid > 0) end_child(pid);
        return -1;
    }
    return pid;
}

namespace {

// Never returns, so the descriptor table shared with the taker, and the lock with it, lives until
// this process is killed.
int keep_lock(void *) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
}

}  // namespace

pid_t start_orphaned_lock(const char *lock_path, orphan how, pid_t &keeper) {
    keeper = -1;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t taker = fork();
    if (taker == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        close(ready[0]);
        pid_t kept = -1;
        const int fd = open(lock_path, O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && lockf(fd, F_TLOCK, 0) == 0) {
            // The keeper shares this descriptor table, so the lock is its too;
            // as our sibling it is reaped by the test.
            static char stack[64 * 1024];
            // The stack grows down, so its top is passed. Without CLONE_VM the keeper runs on its
            // own copy of this memory, and the taker may go on or exit freely.
            kept = clone(keep_lock, stack + sizeof stack, CLONE_FILES | CLONE_PARENT | SIGCHLD, nullptr);
            if (kept < 0) kept = -errno;
        }
        if (write(ready[1], &kept, sizeof kept) != sizeof kept) _exit(1);
        // Exiting gives up only the taker's share of the descriptor table; the keeper still refers
        // to it, so the lock stays.
        if (how == orphan::taker_exits) _exit(0);
        // A table of our own: closing our copy leaves the keeper's lock alone.
        if (unshare(CLONE_FILES) != 0) _exit(1);
        close(fd);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    pid_t kept = -1;
    // The keeper can hold the write end open through the shared table, so this waits for the bytes
    // of one pid_t, not for end of file.
    const bool told = taker > 0 && read(ready[0], &kept, sizeof kept) == sizeof kept;
    close(ready[0]);
    if (!told || kept <= 0) {
        if (taker > 0) end_child(taker);
        if (told && kept < -1) keeper = kept;
        return -1;
    }
    // Set before the wait, so the caller can still end the keeper if the taker doesn't exit
    // properly.
    keeper = kept;
    // Once the taker is reaped, the returned id names no process of ours and the kernel may hand
    // it out again.
    if (how == orphan::taker_exits && wait_for(taker, 5000) != 0) return -1;
    return taker;
}
