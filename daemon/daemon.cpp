// SPDX-License-Identifier: MIT
// Daemon support: detaching, the lock file, the system log, signals, and
// stopping a running instance through its lock file.
#include "daemon.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

// The C library names pidfd_open and pidfd_send_signal from glibc 2.36 on;
// older ones (bullseye's 2.31) make -k fall back on kill().
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36))
// 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#define MORVEX_HAVE_PIDFD 1
#endif

int pid_fd = -1;
const char *pid_lock_file = nullptr;

namespace {

constexpr char log_ident[] = "morvex";
constexpr int log_options = LOG_CONS | LOG_PERROR;
constexpr int log_facility = LOG_USER;
constexpr mode_t daemon_umask = 027;
constexpr mode_t lock_mode = 0600;
constexpr std::size_t pid_bytes = 10;    // the most that -k reads of the lock file
constexpr int fallback_fd_limit = 1024;  // when the descriptor limit is unknown
constexpr char null_device[] = "/dev/null";
constexpr char service_user[] = "morvex";  // the packaged unit's User=
constexpr char passwd_path[] = "/etc/passwd";
constexpr char own_fds[] = "/proc/self/fd";
constexpr char notify_variable[] = "NOTIFY_SOCKET";

// Job-control and child signals stay blocked for the daemon's life.
constexpr std::array<int, 4> blocked_signals = {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN};
// Handled signals, installed in this order.
constexpr std::array<int, 3> handled_signals = {SIGHUP, SIGTERM, SIGINT};

// Written only by signal_handler; read and cleared by daemonHandlePending
// with every signal blocked, so no delivery is lost between the two.
std::array<volatile sig_atomic_t, NSIG> signal_count{};
volatile sig_atomic_t signal_seen = 0;
// The handler also writes a byte here, so that a sleep that begins after the
// loop last looked at signal_seen still ends at once: [0] to watch, [1] written.
std::array<int, 2> signal_pipe = {-1, -1};
bool handlers_installed = false;
bool notify_failure_told = false;

void open_log() {
    setlogmask(LOG_UPTO(LOG_INFO));
    openlog(log_ident, log_options, log_facility);
}

void block_job_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : blocked_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void install_handlers() {
    // No SA_RESTART: the loop's sleep must end when a signal comes in.
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int sig : handled_signals) sigaction(sig, &action, nullptr);
    handlers_installed = true;
}

int highest_descriptor() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur <= static_cast<rlim_t>(INT_MAX))
        return static_cast<int>(limit.rlim_cur) - 1;
    const long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max > 0 && open_max <= INT_MAX) return static_cast<int>(open_max) - 1;
    return fallback_fd_limit - 1;
}

void close_all_descriptors() {
    for (int fd = highest_descriptor(); fd >= 0; --fd) close(fd);
}

// Standard input, output and error on the null device, so that no later
// message lands in the lock file or a device that takes a low number.
bool standard_streams_to_null() {
    const int fd = open(null_device, O_RDWR);
    if (fd < 0) return false;
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
        if (fd != target && dup2(fd, target) != target) return false;
    if (fd > STDERR_FILENO) close(fd);
    return true;
}

// The lock file must be our own plain file with no other name: a link or
// anything planted in the shared directory is refused, never written to.
int open_lock_file(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, lock_mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_pid(const char *lock_path) {
    std::array<char, 16> text{};
    const int len = std::snprintf(text.data(), text.size(), "%d\n", static_cast<int>(getpid()));
    // At the start, without truncating: a longer old content keeps its tail.
    if (pwrite(pid_fd, text.data(), static_cast<std::size_t>(len), 0) < 0) std::perror(lock_path);
}

// A descriptor for the process that has the number `pid` now. The number
// may still pass to another process once this one has ended; a signal sent
// through the descriptor reaches this process or none. -1 with errno
// (ENOSYS where the C library or the kernel has none).
int pin_process(pid_t pid) {
#ifdef MORVEX_HAVE_PIDFD
    return pidfd_open(pid, 0);
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Through the pin when there is one, so the signal cannot reach a newcomer;
// without one, kill() by number.
int signal_pinned(int pin, pid_t pid, int sig) {
#ifdef MORVEX_HAVE_PIDFD
    if (pin >= 0) return pidfd_send_signal(pin, sig, nullptr, 0);
#else
    (void)pin;
#endif
    return kill(pid, sig);
}

enum class open_state { yes, no, unknown };

// Whether process `pid` has the file `lock` open now, from its /proc/PID/fd.
open_state has_open(pid_t pid, const struct stat &lock) {
    std::array<char, 40> path{};
    std::snprintf(path.data(), path.size(), "/proc/%d/fd", static_cast<int>(pid));
    DIR *dir = opendir(path.data());
    if (dir == nullptr) {
        // Gone, when /proc answers for this process at least.
        if (errno == ENOENT && access(own_fds, F_OK) == 0) return open_state::no;
        return open_state::unknown;
    }
    open_state found = open_state::no;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
            found = open_state::yes;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The service's user id, or root's when the system has no such user. The
// password file is read as it is: the static ARMv6 program cannot load
// the C library's name-service modules of another glibc.
uid_t service_uid() {
    FILE *f = std::fopen(passwd_path, "re");
    if (f == nullptr) return 0;
    uid_t uid = 0;
    for (const passwd *user = fgetpwent(f); user != nullptr; user = fgetpwent(f)) {
        if (std::strcmp(user->pw_name, service_user) == 0) {
            uid = user->pw_uid;
            break;
        }
    }
    std::fclose(f);
    return uid;
}

// -k on the open lock file: signal only the process that holds its lock.
void terminate_holder(const char *lock_path) {
    struct stat st {};
    if (fstat(pid_fd, &st) != 0) {
        std::perror(lock_path);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: not a regular file, nothing sent\n", lock_path);
        return;
    }
    // Only a file that root, the service or this user could have made: a lock
    // that anyone else holds on the shared path names a process of theirs.
    const uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me && st.st_uid != service_uid()) {
        std::fprintf(stderr, "%s: not owned by root, the service's user or this user, nothing sent\n", lock_path);
        return;
    }

    std::array<char, pid_bytes> bytes{};
    const ssize_t got = read(pid_fd, bytes.data(), bytes.size());
    if (got <= 0) return;
    const int pid = daemonParsePid(bytes.data(), static_cast<std::size_t>(got));
    if (pid <= 0) return;

    // Ask who would stop a write lock on the whole file: the daemon's lockf.
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    holder.l_start = 0;
    holder.l_len = 0;
    if (fcntl(pid_fd, F_GETLK, &holder) != 0) {
        std::perror(lock_path);
        return;
    }
    if (holder.l_type == F_UNLCK || holder.l_pid <= 0) {
        std::fprintf(stderr, "%s: not held by process %d, nothing sent\n", lock_path, pid);
        return;
    }
    if (holder.l_pid != pid) {
        std::fprintf(stderr, "%s: held by process %d, not by process %d, nothing sent\n", lock_path,
                     static_cast<int>(holder.l_pid), pid);
        return;
    }

    // Open the process first, then ask whether it has the file open: a lock
    // outlives its taker when a sibling shares its descriptors, and the
    // taker's number may by now belong to anyone. A signal through the
    // descriptor that lands shows the process lived all along, so the /proc
    // entry read in between was its own; kill() by number keeps that gap.
    const int pin = pin_process(pid);
    if (pin < 0 && errno == ESRCH) {
        std::fprintf(stderr, "%s: process %d does not have it open, nothing sent\n", lock_path, pid);
        return;
    }
    const open_state holds = has_open(pid, st);
    if (holds == open_state::no) {
        std::fprintf(stderr, "%s: process %d does not have it open, nothing sent\n", lock_path, pid);
        if (pin >= 0) close(pin);
        return;
    }

    std::printf("terminating %d\n", pid);
    if (signal_pinned(pin, pid, SIGTERM) != 0) std::perror("kill");
    if (pin >= 0) close(pin);
}

// $NOTIFY_SOCKET when it names a service manager's socket (a path, or an
// abstract name after '@'); null when no manager asked to be told.
const char *manager_socket() {
    const char *where = std::getenv(notify_variable);
    return where != nullptr && (where[0] == '/' || where[0] == '@') ? where : nullptr;
}

// One datagram to the service manager, if one asked. Only the first failure
// is logged: the ones after it would repeat it.
void notify_manager(const char *text) {
    const char *where = manager_socket();
    if (where == nullptr) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(where);
    bool sent = false;
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
    } else {
        std::memcpy(addr.sun_path, where, len);
        if (where[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
        const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
        const std::size_t n = std::strlen(text);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sent = fd >= 0 && sendto(fd, text, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr), addr_len) ==
                              static_cast<ssize_t>(n);
        const int saved = errno;
        if (fd >= 0) close(fd);
        errno = saved;
    }
    if (!sent && !notify_failure_told) {
        notify_failure_told = true;
        syslog(LOG_INFO, "Could not notify %s: %s", where, strerror(errno));
    }
}

}  // namespace

void daemonize(const char *dir, const char *lock_path) {
    // Started by init: already detached.
    if (getppid() == 1) return;

    open_log();
    syslog(LOG_INFO, "Daemon starting");
    block_job_signals();
    install_handlers();

    // Under a service manager the child names itself the main process before
    // the parent ends: the manager, seeing the process it started end first,
    // would take the start as given up. The parent waits on this pipe until
    // the child has said so (or ended).
    std::array<int, 2> handoff = {-1, -1};
    if (manager_socket() != nullptr && pipe2(handoff.data(), O_CLOEXEC) != 0) handoff = {-1, -1};

    // Nothing buffered may be written twice, by parent and child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child > 0) {
        if (handoff[0] >= 0) {
            close(handoff[1]);
            char byte = 0;
            while (read(handoff[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        std::exit(0);
    }
    if (handoff[1] >= 0) {
        close(handoff[0]);
        // The manager follows a main process only as its own child: a second fork leaves the
        // daemon an orphan, taken up by the manager once the one between has ended, before it
        // names itself. The pipe's end closes as that one ends.
        std::array<int, 2> gone = {-1, -1};
        const pid_t middle = getpid();
        if (pipe2(gone.data(), O_CLOEXEC) == 0) {
            const pid_t daemon = fork();
            if (daemon < 0) {
                std::perror("fork");
                _exit(1);
            }
            if (daemon > 0) _exit(0);
            close(gone[1]);
            char byte = 0;
            while (read(gone[0], &byte, 1) < 0 && errno == EINTR) {
            }
            close(gone[0]);
            while (getppid() == middle) sched_yield();  // its end closes a moment before it is gone
        }
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "MAINPID=%d\n", static_cast<int>(getpid()));
        notify_manager(text.data());
        close(handoff[1]);
    }

    umask(daemon_umask);
    if (setsid() < 0) {
        std::perror("set SID");
        std::exit(1);
    }

    // The log's socket is one of the descriptors about to go; drop it first
    // so that the log never writes into, or closes, a descriptor reused later.
    closelog();
    close_all_descriptors();
    const bool streams_ok = standard_streams_to_null();
    open_log();
    if (!streams_ok) {
        syslog(LOG_INFO, "Could not open %s. Exiting.", null_device);
        std::exit(1);
    }

    if (chdir(dir) != 0) std::perror(dir);

    pid_lock_file = lock_path;
    pid_fd = open_lock_file(lock_path);
    if (pid_fd < 0) {
        syslog(LOG_INFO, "Could not open lock file %s. Exiting.", lock_path);
        std::exit(1);
    }
    if (lockf(pid_fd, F_TLOCK, 0) != 0) {
        // The file belongs to the instance that holds the lock: leave it be.
        syslog(LOG_INFO, "Could not lock lock file %s. Exiting.", lock_path);
        std::exit(1);
    }
    write_pid(lock_path);
    syslog(LOG_INFO, "Daemon running.");
}

void daemonKill(const char *lock_path) {
    pid_fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (pid_fd < 0) {
        std::perror(lock_path);
        return;
    }
    terminate_holder(lock_path);
    close(pid_fd);
    pid_fd = -1;
}

void daemonNotifyReady() {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "READY=1\nMAINPID=%d\n", static_cast<int>(getpid()));
    notify_manager(text.data());
}

int daemonShutdown() {
    // Remove the name while the lock is still ours, so that a daemon starting
    // in the meantime gets a fresh file instead of losing its own.
    const int removed = pid_lock_file != nullptr ? unlink(pid_lock_file) : -1;
    if (pid_fd >= 0) close(pid_fd);
    pid_fd = -1;
    return removed;
}

void signal_handler(int sig) {
    // Only note it: the loop does the logging and the clean-up.
    if (sig > 0 && sig < NSIG) {
        signal_count[static_cast<std::size_t>(sig)] = signal_count[static_cast<std::size_t>(sig)] + 1;
        signal_seen = 1;
    }
    if (signal_pipe[1] >= 0) {
        const int saved = errno;
        const char byte = 0;
        const ssize_t r = write(signal_pipe[1], &byte, 1);  // full: a byte already waits
        (void)r;
        errno = saved;
    }
}

int daemonSignalFd() {
    if (!handlers_installed) return -1;
    if (signal_pipe[0] < 0) {
        std::array<int, 2> fds{};
        if (pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        signal_pipe[0] = fds[0];
        signal_pipe[1] = fds[1];
    }
    return signal_pipe[0];
}

void daemonHandlePending() {
    if (!signal_seen) return;

    std::array<int, NSIG> counts{};
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    signal_seen = 0;
    for (std::size_t sig = 1; sig < counts.size(); ++sig) {
        counts[sig] = signal_count[sig];
        signal_count[sig] = 0;
    }
    std::array<char, 16> bytes{};
    while (signal_pipe[0] >= 0 && read(signal_pipe[0], bytes.data(), bytes.size()) > 0) {
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    bool stop = false;
    for (std::size_t sig = 1; sig < counts.size(); ++sig) {
        const int number = static_cast<int>(sig);
        for (int n = 0; n < counts[sig]; ++n) {
            if (number == SIGHUP)
                syslog(LOG_WARNING, "Received SIGHUP.");
            else if (number == SIGINT || number == SIGTERM)
                stop = true;
            else
                syslog(LOG_WARNING, "Unhandled signal %s", strsignal(number));
        }
    }
    if (stop) {
        syslog(LOG_INFO, "Exiting.");
        daemonShutdown();
        std::exit(0);
    }
}

int daemonParsePid(const char *bytes, std::size_t count) {
    // Only the bytes read count: parse a terminated copy of at most 10.
    std::array<char, pid_bytes + 1> text{};
    const std::size_t used = count < pid_bytes ? count : pid_bytes;
    std::memcpy(text.data(), bytes, used);
    errno = 0;
    const long value = std::strtol(text.data(), nullptr, 0);
    if (errno == ERANGE || value <= 0 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}
