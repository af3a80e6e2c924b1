// SPDX-License-Identifier: MIT
#include "capture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Read both pipes to their end (or until the deadline).
void drain(int out_fd, int err_fd, child_result &r, long deadline, pid_t pid) {
    // Both pipes are polled together, because a child blocked on one full pipe would never finish
    // writing the other.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        const long left = deadline - now_ms();
        if (left <= 0) {
            // The kill lets the caller's waitpid return; what was read so far stays in r.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writers are gone; the read below then
            // returns 0 and ends that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
}

}  // namespace

child_result run_in_child(const std::function<void()> &body, int fallthrough_status, int timeout_ms) {
    child_result r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    // Text still buffered here would be copied by fork and written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        // On a pipe stdout would be fully buffered; by line, finished lines survive a body that
        // ends in _exit or a signal.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        body();
        std::fflush(nullptr);
        // Reached only when body returns; _exit skips the atexit handlers inherited from the
        // parent.
        _exit(fallthrough_status);
    }
    // While the parent held a write end, drain would see no end of file before the deadline.
    close(out[1]);
    close(err[1]);
    drain(out[0], err[0], r, now_ms() + timeout_ms, pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Runs body in this process, so its side effects stay; files need no reader while it writes.
child_result capture_output(const std::function<void()> &body) {
    child_result r;
    std::fflush(nullptr);
    char out_name[] = "/tmp/morvex-out-XXXXXX";
    char err_name[] = "/tmp/morvex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    body();
    // Must precede the restore, or buffered text would go to the original stdout.
    std::fflush(nullptr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    for (auto [fd, dest] : {std::pair<int, std::string *>{out_fd, &r.out}, {err_fd, &r.err}}) {
        // The duplicate shares its file offset, which the writes left at the end.
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) dest->append(buf, static_cast<size_t>(n));
        close(fd);
    }
    unlink(out_name);
    unlink(err_name);
    r.status = 0;
    return r;
}
