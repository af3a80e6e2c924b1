// SPDX-License-Identifier: MIT
// Runs a command as a child subreaper, so that processes which detach from
// it (a daemon after its fork) are reaped here and their exit statuses can
// be checked: "exit PID STATUS" or "signal PID SIGNO" lines go to LOG.
// The command starts with SIGINT and SIGQUIT at their default actions, which
// a shell's background job would otherwise ignore; then ^C can be sent as a
// plain SIGINT.
//
//   rkreap LOG COMMAND [ARG]...
//
// The result is the command's own exit status (128 + signal when killed).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rkreap LOG COMMAND [ARG]...\n");
        return 2;
    }
    FILE *log = fopen(argv[1], "a");
    if (log == nullptr) {
        perror(argv[1]);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
        perror("prctl");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int result = 0;
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: every descendant has ended
        }
        if (WIFEXITED(st))
            fprintf(log, "exit %d %d\n", static_cast<int>(pid), WEXITSTATUS(st));
        else if (WIFSIGNALED(st))
            fprintf(log, "signal %d %d\n", static_cast<int>(pid), WTERMSIG(st));
        fflush(log);
        if (pid == child) result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    fclose(log);
    return result;
}
