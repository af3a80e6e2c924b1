// SPDX-License-Identifier: MIT
// Names of errno values, signals and call points for traces and scenario files.
#include "board.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace vb {

namespace {
// Three constant tables turn errno values, signal numbers and call points into text and back. The
// first two are searched from the top, while the call table is indexed by the value itself, so its
// order carries meaning. A number missing from the searched tables still prints, for example as
// errno200, but such text does not parse back, since the lookups by name see only the tables.
struct Name {
    int v;
    const char *s;
};
const Name errnos[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},
    {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},
    {ENOSYS, "ENOSYS"},
    {ELOOP, "ELOOP"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {EREMOTEIO, "EREMOTEIO"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {ECHILD, "ECHILD"},
    {EPIPE, "EPIPE"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
};
const Name signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"},   {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGWINCH, "SIGWINCH"},
};
// As a scenario's `at CALL` names them; in CallPoint order.
const char *const calls[] = {"open", "fopen", "close",  "read",  "write", "ioctl",
                             "mmap", "lockf", "unlink", "chdir", "poll",  "clock_gettime"};
// Catches a missing or surplus name at build time, but not two names in swapped order.
static_assert(sizeof calls / sizeof calls[0] == c_points, "a name for each call point");
}  // namespace

const char *errno_name(int e) {
    for (const auto &n : errnos)
        if (n.v == e) return n.s;
    // Unknown values share this one buffer, so the text must be used or copied before the next
    // unknown value is named.
    static char buf[16];
    snprintf(buf, sizeof buf, "errno%d", e);
    return buf;
}

int errno_by_name(const char *s) {
    for (const auto &n : errnos)
        if (strcmp(n.s, s) == 0) return n.v;
    return 0;
}

const char *signal_name(int sig) {
    for (const auto &n : signals)
        if (n.v == sig) return n.s;
    static char buf[16];
    snprintf(buf, sizeof buf, "SIG%d", sig);
    return buf;
}

int signal_by_name(const char *s) {
    // Skipping three characters drops the SIG prefix, so SIGTERM and TERM both match; case
    // matters.
    for (const auto &n : signals)
        if (strcmp(n.s, s) == 0 || strcmp(n.s + 3, s) == 0) return n.v;
    return 0;
}

const char *call_name(uint8_t call) { return call < c_points ? calls[call] : "?"; }

int call_by_name(const char *s) {
    for (int i = 0; i < c_points; ++i)
        if (strcmp(calls[i], s) == 0) return i;
    // 0 would not do for an unknown name here, as it is the index of open.
    return -1;
}

}  // namespace vb
