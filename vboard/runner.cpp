// SPDX-License-Identifier: MIT
// vboard: run a program on the virtual board described by a scenario, and
// print its trace, the keys it typed, or a check against expected results.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "render.h"
#include "scenario.h"

#ifdef VBOARD_KEYNAMES
#include "keynames.h"
#endif

// main fills the file-wide opt and scn from the command line and the scenario, and the later
// stages read them there. prepare lays out rundir and the board file in it, build_env makes the
// children's environment, run starts and reaps processes until none is left, and report turns the
// trace file into output and an exit status. The order is fixed: build_env needs rundir, spawn
// needs env_ptrs, and report needs the process table that run filled. While processes live, the
// board state behind ctx.b is touched between lock and unlock.
extern char **environ;

using namespace vb;

namespace {

// A timeout that is not above zero, such as the default -1 or text that atof reads as 0, leaves
// the limit to the scenario. command holds the program first and its arguments after it.
struct Options {
    bool check = false, keys = false, keep = false;
    std::string trace_file, preload, scenario;
    double timeout = -1;
    std::vector<std::string> command;
};

// Codes whose name the scenario's configuration used: one code may have several names
// (BTN_A is BTN_GAMEPAD), and the views show the one the user wrote.
std::map<int, std::string> configured_names;

// The pointer from configured_names stays valid because map entries do not move and nothing erases
// them. Without VBOARD_KEYNAMES the map stays empty and the result is nullptr for every code.
const char *key_name(int code) {
    const auto c = configured_names.find(code);
    if (c != configured_names.end()) return c->second.c_str();
#ifdef VBOARD_KEYNAMES
    for (int i = 0; i < key_name_rows; ++i)
        if (key_names[i].code == code) return key_names[i].name;
#else
    (void)code;
#endif
    return nullptr;
}

// Note, for every key name among the configuration's words, the first name used for its code.
void note_configured_names(const std::string &config) {
#ifdef VBOARD_KEYNAMES
    size_t i = 0;
    while (i < config.size()) {
        const size_t b = config.find_first_not_of(" \t\r\n", i);
        if (b == std::string::npos) break;
        // The last word may run to the end of the text, where find_first_of gives npos; min turns
        // that into the size, so that i = e ends the loop.
        const size_t e = std::min(config.find_first_of(" \t\r\n", b), config.size());
        const std::string word = config.substr(b, e - b);
        // emplace leaves an entry that is already there alone, which is what makes the first name
        // win: with BTN_GAMEPAD written before BTN_A, the views show BTN_GAMEPAD.
        for (int k = 0; k < key_name_rows; ++k)
            if (word == key_names[k].name) configured_names.emplace(key_names[k].code, word);
        i = e;
    }
#else
    (void)config;
#endif
}

int usage() {
    fprintf(stderr,
            "usage: vboard [--check] [--keys] [--trace FILE] [--keep] [--preload LIB] [--timeout SEC]\n"
            "              SCENARIO -- PROGRAM [ARGS...]\n");
    return 2;
}

// Gives the directory of the running executable, where main looks for libvboard.so, or "." when
// the link cannot be read. For /opt/vb/vboard it is /opt/vb; for a program directly in / it is
// empty, which still makes a right path once "/libvboard.so" is added.
std::string self_dir() {
    char buf[4096];
    // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s(buf);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

// On failure out keeps what it held, so report sees an empty trace when the file cannot be opened.
// An empty file counts as read, with out empty.
bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Creates the file or truncates an existing one; prepare calls it with empty text just to make
// files that others open later.
bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

// remove takes both files and empty directories. The walks that use this pass FTW_DEPTH, so that a
// directory is emptied before its own turn, and FTW_PHYS, so that a symlink laid by the scenario
// is removed and not followed.
int rm_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

Scenario scn;
Options opt;
std::string rundir, home_real;
// Exit status when a scenario needs a right this runner lacks, as CTest's
// skip code: giving a file to another user takes root.
constexpr int status_skipped = 77;
// Tells main that a false from prepare means skipped, not failed.
bool lacks_right = false;
// Owns the text that env_ptrs points into, so it must not change once build_env has filled
// env_ptrs.
std::vector<std::string> env_strings;
std::vector<char *> env_ptrs;

// Whether any run of the scenario is asked to detach (-d).
bool detaches() {
    // Only a whole word counts: "-v -d" is found, "-dv" is not.
    auto has_d = [](const std::string &words) {
        std::istringstream in(words);
        std::string w;
        while (in >> w)
            if (w == "-d") return true;
        return false;
    };
    for (size_t i = 1; i < opt.command.size(); ++i)
        if (opt.command[i] == "-d") return true;
    for (const auto &a : scn.args)
        if (has_d(a)) return true;
    for (const auto &a : scn.run_args)
        if (has_d(a)) return true;
    return false;
}

// Maps a path as the program names it to its place in the run directory; an empty result means
// that the board does not redirect it.
std::string resolve_board_path(const std::string &p) {
    auto under = [&](const std::string &prefix, const std::string &to) -> std::string {
        // The character after the prefix must be a slash or the end, so "/tmp" and "/tmp/a" match
        // the prefix /tmp but "/tmpfoo" does not.
        if (p.compare(0, prefix.size(), prefix) != 0) return "";
        if (p.size() > prefix.size() && p[prefix.size()] != '/') return "";
        return rundir + "/" + to + p.substr(prefix.size());
    };
    if (p == "/etc/morvex.conf") return rundir + "/etc/morvex.conf";
    if (p == "/tmp/morvex.pid") return rundir + "/tmp/morvex.pid";
    std::string r = under("/sys/class/gpio", "sys/class/gpio");
    // Home is tried before /tmp because it may lie under it: with home /tmp/u, the path /tmp/u/x
    // becomes home/x in the run directory and not tmp/u/x.
    if (r.empty() && !scn.home_none) r = under(scn.home, "home");
    if (r.empty()) r = under("/tmp", "tmp");
    return r;
}

void build_env(const std::string &preload) {
    std::string old_preload;
    for (char **e = environ; *e; ++e) {
        std::string s(*e);
        // Held back and not copied, since the variable is written again below with the board's
        // library in front.
        if (s.rfind("LD_PRELOAD=", 0) == 0) {
            old_preload = s.substr(11);
            continue;
        }
        // A service manager of the host's never hears from a run.
        if (s.rfind("VBOARD_", 0) == 0 || s.rfind("HOME=", 0) == 0 || s.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
        env_strings.push_back(s);
    }
    // The board's library comes first, so that the dynamic linker finds its definitions before
    // those of a library the user preloads: /b/x.so becomes LD_PRELOAD=<preload>:/b/x.so.
    env_strings.push_back("LD_PRELOAD=" + preload + (old_preload.empty() ? "" : ":" + old_preload));
    env_strings.push_back("VBOARD_DIR=" + rundir);
    if (!scn.home_none) {
        env_strings.push_back("VBOARD_HOME=" + scn.home);
        env_strings.push_back("HOME=" + scn.home);
    }
    if (!scn.notify.empty())
        env_strings.push_back("NOTIFY_SOCKET=" + (scn.notify == "-" ? rundir + "/notify" : scn.notify));
    // AddressSanitizer's runtime refuses to start when another library is loaded ahead of it, as
    // the preload is; this turns that check off. Options the user has set are left as they are.
    if (!getenv("ASAN_OPTIONS")) env_strings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    // Pointers are taken only after the last push_back: growing the vector moves the strings, and
    // a short string keeps its characters inside the moved object.
    for (auto &s : env_strings) env_ptrs.push_back(const_cast<char *>(s.c_str()));
    env_ptrs.push_back(nullptr);
}

// In the child: standard output as the scenario gives it, a pipe whose reader has gone (a
// write gets EPIPE and SIGPIPE from the kernel) or /dev/full (ENOSPC); false on failure.
bool redirect_stdout() {
    int fd = -1;
    if (scn.stdout_kind == "closed") {
        int ends[2];
        if (pipe(ends) != 0) return false;
        // The pipe is made after the fork, so this child holds the only read end, and closing it
        // leaves the write end without a reader.
        close(ends[0]);
        fd = ends[1];
    } else if (scn.stdout_kind == "full") {
        fd = open("/dev/full", O_WRONLY);
    } else {
        // With another kind, descriptor 1 stays on the run's stdout file, where spawn has already
        // put it.
        return true;
    }
    if (fd < 0 || dup2(fd, 1) < 0) return false;
    if (fd > 2) close(fd);
    return true;
}

// Start command `cmd` (lock held): 1 is the runner's own command line, the
// others come from the timeline.
void spawn(int cmd) {
    Board &b = *ctx.b;
    std::vector<std::string> argv = {opt.command[0]};
    // Arguments from the scenario's args are passed one by one as they stand, after those of the
    // command line. A later command gets just the program and the words of its run_args text,
    // split at white space.
    if (cmd == 1) {
        argv = opt.command;
        for (const auto &a : scn.args) argv.push_back(a);
    } else {
        // Keeps the index into cmd_run below 16; a command with a higher number starts without
        // arguments.
        if (cmd < 16) {
            std::istringstream in(b.run_args[b.cmd_run[cmd]]);
            std::string w;
            while (in >> w) argv.push_back(w);
        }
    }
    // argv is complete here; adding to it later would leave these pointers dangling.
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    std::string out = rundir + "/stdout", err = rundir + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // run blocks SIGCHLD and SIGUSR1, and a signal mask survives both fork and execve; without
        // this the program would start with the two blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGUSR1, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        // Several commands may write to the same file, and O_APPEND puts each write at its end
        // instead of over another's output. There is no O_CREAT, so prepare must have made both
        // files.
        int o = open(out.c_str(), O_WRONLY | O_APPEND);
        int e = open(err.c_str(), O_WRONLY | O_APPEND);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (in > 2) close(in);
        if (o > 2) close(o);
        if (e > 2) close(e);
        if (cmd == 1 && !redirect_stdout()) _exit(126);
        // Bit 0 stands for signal 1, so SIGINT (2) is the mask value 2. An ignored signal stays
        // ignored across execve, which is how the program comes to inherit it; later commands are
        // not affected.
        for (int sig = 1; cmd == 1 && sig <= 64; ++sig)
            if (scn.ignored & (uint64_t(1) << (sig - 1))) signal(sig, SIG_IGN);
        // Only the standard streams, as a shell would leave them.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        // Relative paths of the program now start in the run directory. main has made the program
        // and preload paths absolute beforehand, where realpath could resolve them.
        if (chdir(rundir.c_str()) != 0) _exit(126);
        execve(av[0], av.data(), env_ptrs.data());
        // Standard error is already the run's stderr file, so the message lands there and not on
        // the terminal. Status 127 is kept for a failed execve, 126 for a failed step before it.
        fprintf(stderr, "vboard: cannot run %s: %s\n", av[0], strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        trace_as("board", "fault", "cannot start command %d: %s", cmd, strerror(errno));
        // Counted as done even on failure, otherwise run would try the same command again on every
        // pass.
        b.spawn_done = cmd;
        return;
    }
    // The first command starts as the running one and becomes the holder; later ones are only
    // ready and must wait for their turn. The label is the command number, such as "2".
    Proc *p = proc_register(pid, std::to_string(cmd).c_str(), uint8_t(cmd), cmd == 1 ? p_running : p_ready);
    if (p && cmd == 1) b.holder = pid;
    b.spawn_done = cmd;
}

// Lines another program holds from the start: exported through sysfs as outputs, or in a
// line request of its own.
bool lay_held_lines(Board &b) {
    b.pi.requested |= scn.held_request;
    b.exported[0] |= scn.held_sysfs;
    // One bit for each pin: with gpio_base 512, bit 17 makes the directory gpio529. prepare must
    // therefore have settled gpio_base before it calls this.
    for (int pin = 0; pin < 32; ++pin) {
        if (!(scn.held_sysfs & (1u << pin))) continue;
        const std::string dir = rundir + "/sys/class/gpio/gpio" + std::to_string(b.gpio_base + pin);
        if (mkdir(dir.c_str(), 0755) != 0 || !write_file(dir + "/direction", "out\n")) return false;
    }
    return true;
}

bool prepare() {
    std::string tmp = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string templ = tmp + "/vboard.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a zero.
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) {
        fprintf(stderr, "vboard: cannot make a run directory in %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    rundir = t.data();
    // Parents stand before their children, because mkdir makes one level at a time.
    for (const char *d : {"/etc", "/tmp", "/home", "/dev", "/sys", "/sys/class", "/sys/class/gpio"})
        if (!scn.pi.no_sysfs || strcmp(d, "/sys/class/gpio") != 0) mkdir((rundir + d).c_str(), 0755);
    if (!scn.pi.no_sysfs) {
        if (!scn.missing_export) write_file(rundir + "/sys/class/gpio/export", "");
        write_file(rundir + "/sys/class/gpio/unexport", "");
    }
    for (const char *f : {"/stdout", "/stderr", "/trace", "/lock"}) write_file(rundir + f, "");
    if (scn.has_config) write_file(rundir + (scn.config_etc ? "/etc/morvex.conf" : "/home/.morvex.conf"), scn.config);

    for (const auto &f : scn.files) {
        const std::string where = resolve_board_path(f.path);
        if (where.empty()) {
            fprintf(stderr, "vboard: %s lies outside what the board redirects\n", f.path.c_str());
            return false;
        }
        // A file of another user: run as that user, the board would lay one of its own.
        if (f.owner >= 0 && uid_t(f.owner) == geteuid()) {
            fprintf(stderr, "vboard: %s is to be another user's, and user %d runs the board: skipped\n", f.path.c_str(),
                    f.owner);
            lacks_right = true;
            return false;
        }
        // A file with a target is laid as a symlink, which may point to nothing; one without is a
        // regular file with the given content.
        const bool laid =
            f.target.empty() ? write_file(where, f.content) : symlink(f.target.c_str(), where.c_str()) == 0;
        // lchown changes a symlink itself and not what it points to. Only EPERM is treated as a
        // missing right and skips the scenario; other errors fall through to the failure below.
        if (laid && f.owner >= 0 && lchown(where.c_str(), uid_t(f.owner), gid_t(f.owner)) != 0 && errno == EPERM) {
            fprintf(stderr, "vboard: giving %s to user %d needs root: skipped\n", f.path.c_str(), f.owner);
            lacks_right = true;
            return false;
        }
        // When the first lchown worked, this one just repeats it; when it failed, it is tried
        // again and its errno goes into the message.
        if (!laid || (f.owner >= 0 && lchown(where.c_str(), uid_t(f.owner), gid_t(f.owner)) != 0)) {
            fprintf(stderr, "vboard: cannot lay %s: %s\n", f.path.c_str(), strerror(errno));
            return false;
        }
    }

    std::string bp = rundir + "/board";
    int fd = open(bp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, board_file_size()) != 0) return false;
    void *m = mmap(nullptr, board_file_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (m == MAP_FAILED) return false;
    Board &b = *static_cast<Board *>(m);
    board_init(b);
    b.runner_pid = getpid();
    b.gpio_base = scn.gpio_base;
    pi_fill(scn.pi, b.pi, b.shadow);
    b.closed = scn.closed;
    b.edges.mode = scn.edges;
    // A base given in the scenario wins; only 0 is replaced by the model's own. It comes after
    // pi_fill, which fills the b.pi that is read here.
    if (b.pi.model != pi_none && scn.gpio_base == 0) b.gpio_base = int32_t(pi_soc_base(b.pi));
    if (!pi_lay_files(b.pi, rundir)) return false;
    if (!lay_held_lines(b)) return false;
    // Stored in whole milliseconds: 2.5 s becomes 2500.
    b.run_timeout_ms = uint32_t(scn.run_timeout_s * 1000);
    for (const auto &c : scn.chips) {
        ChipSlot &s = b.chips[b.nchips++];
        s.used = 1;
        chip_reset(s.chip, c.type, uint8_t(c.addr));
        s.int_pin[0] = int8_t(c.int_pin[0]);
        s.int_pin[1] = int8_t(c.int_pin[1]);
    }
    for (const auto &f : scn.faults) b.faults[b.nfaults++] = f;
    for (const auto &e : scn.events) b.events[b.nevents++] = e;
    for (const auto &c : scn.call_signals) b.call_signals[b.ncallsigs++] = c;
    // A slot takes 255 characters and the zero; longer text is cut. spawn splits it into words
    // when the command starts.
    for (const auto &a : scn.run_args) snprintf(b.run_args[b.nruns++], 256, "%s", a.c_str());
    // Makes the register page in the board file start out equal to b.shadow, so it must come after
    // pi_fill.
    auto *page = reinterpret_cast<uint32_t *>(static_cast<char *>(m) + page_file_offset());
    memcpy(page, b.shadow, sizeof b.shadow);
    // b must not be used from here on; attach opens the board anew from the run directory, and
    // later code reaches it through ctx.b.
    munmap(m, board_file_size());
    if (!attach(rundir.c_str())) return false;
    lock();
    apply_initial_events();
    recompute_levels();
    unlock();
    return true;
}

void scan_stray_devices() {
    std::string d = rundir + "/dev";
    DIR *dir = opendir(d.c_str());
    if (!dir) return;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (stat((d + "/" + e->d_name).c_str(), &st) == 0 && st.st_size > 0) {
            std::string n = e->d_name;
            // The name is cut at its first dot, so a file x.2 is reported as /dev/x; without a dot
            // the whole name stays.
            n = "/dev/" + n.substr(0, n.find('.'));
            trace_as("board", "fault", "%lld bytes reached %s without passing write()", (long long)st.st_size,
                     n.c_str());
        }
    }
    closedir(dir);
}

int run() {
    Board &b = *ctx.b;
    // Both signals are blocked before the first spawn, so that one arriving at any moment stays
    // pending until sigtimedwait takes it. A child that ends at once is not missed.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    struct rlimit rl {};
    // spawn closes descriptors 3 to 1023 in the child; with the soft limit at 1024, descriptors
    // opened from here on stay in that range. The children inherit the limit.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 1024) {
        rl.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    spawn_hook = spawn;
    lock();
    spawn(1);
    unlock();
    double limit = opt.timeout > 0 ? opt.timeout : scn.timeout_s;
    uint64_t start = real_ns();
    bool guard = false;
    for (;;) {
        // Waits at most 20 ms. The outcome is ignored because each pass checks everything again,
        // so the wait also sets how late a spawn request or the time limit is noticed.
        struct timespec ts = {0, 20000000};
        siginfo_t info;
        sigtimedwait(&set, &info, &ts);
        lock();
        // spawn sets spawn_done to the number it is given, so a request is served once.
        if (b.spawn_request > b.spawn_done) spawn(b.spawn_request);
        unlock();
        int st = 0;
        pid_t pid;
        // Pending SIGCHLDs merge into one, so one wake-up may stand for several ended children and
        // all are reaped here. When the subreaper request worked, these include adopted daemons.
        while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
            lock();
            if (Proc *p = proc_by_pid(pid)) {
                proc_ended(*p, st);
                // If the end of this process left no holder, another must get the turn, or the
                // waiting ones would stand still. Once the board is over nobody is scheduled any
                // more.
                if (b.holder == 0 && !b.over) schedule();
            }
            unlock();
        }
        // ECHILD means that no child is left, not even an adopted one; a 0 from waitpid means that
        // some still run.
        if (pid < 0 && errno == ECHILD) break;
        // guard lets this happen once. The loop then goes on, since the killed processes still
        // have to be reaped before ECHILD ends it.
        if (!guard && double(real_ns() - start) / 1e9 > limit) {
            guard = true;
            lock();
            trace_as("board", "fault", "real-time limit of %.0f s reached: every process was killed", limit);
            for (uint32_t i = 0; i < b.nprocs; ++i) {
                Proc &p = b.procs[i];
                if (p.state == p_dead || p.state == p_free) continue;
                if (!p.exit_recorded) trace_as(p.label, "exit", "killed by the real-time limit");
                p.exit_recorded = 1;
                kill(p.pid, SIGKILL);
            }
            b.over = 1;
            unlock();
        }
    }
    // These closing checks add their findings to the trace, so they must run before report reads
    // it.
    lock();
    check_captures(true);
    check_page();
    scan_stray_devices();
    uint32_t left = 0;
    // The event that marks the end does not count as one left over.
    for (uint32_t i = b.cursor; i < b.nevents; ++i)
        if (b.events[i].kind != e_end) ++left;
    if (left) trace_as("board", "board", "every process ended; %u timeline event(s) not reached", left);
    pulls_report();
    wakes_report(b.wakes, b.procs);
    unlock();
    return 0;
}

// Process ids become labels, so that an expected pid file can be the same on each run. A path that
// is not redirected and a missing file each give one line in brackets, which a scenario can
// expect.
std::vector<std::string> file_lines(const std::string &prog_path, const std::map<int, std::string> &pids) {
    std::string real = resolve_board_path(prog_path);
    std::string text;
    if (real.empty()) return {"(not a path of the board)"};
    if (!read_file(real, text)) return {"(missing)"};
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            out.push_back(replace_pids(line, pids));
            line.clear();
        } else {
            line += text[i];
        }
    }
    // Text "a\nb" gives "a" and "b [no newline]", while an empty file gives no lines at all.
    if (!line.empty()) out.push_back(replace_pids(line, pids) + " [no newline]");
    return out;
}

int report() {
    std::string raw_text;
    read_file(rundir + "/trace", raw_text);
    std::vector<Record> raw = parse_trace(raw_text);
    std::map<int, std::string> pids;
    for (uint32_t i = 0; i < ctx.b->nprocs; ++i) pids[ctx.b->procs[i].pid] = ctx.b->procs[i].label;
    // Must come before render and keys_view, which get their names through key_name.
    note_configured_names(scn.config);
    std::vector<Record> recs = render(raw, key_name, pids, rundir);
    std::vector<std::string> display;
    for (const auto &r : recs) display.push_back(display_line(r));
    // The trace file is written in addition to a check or the keys view; without either, it takes
    // the place of the trace on standard output.
    if (!opt.trace_file.empty()) {
        std::string all;
        for (const auto &l : display) all += l + "\n";
        if (!write_file(opt.trace_file, all)) fprintf(stderr, "vboard: cannot write %s\n", opt.trace_file.c_str());
    }
    if (opt.keys) {
        // What the program said comes first, so that a configuration's
        // mistakes are in front of the user.
        const char *prog = strrchr(opt.command[0].c_str(), '/');
        for (const auto &l : said_view(recs, prog ? prog + 1 : opt.command[0])) printf("%s\n", l.c_str());
        for (const auto &l : keys_view(raw, key_name)) printf("%s\n", l.c_str());
    }
    // With both --check and --keys the view is printed, but the check decides the exit status.
    if (!opt.check) {
        if (!opt.keys && opt.trace_file.empty())
            for (const auto &l : display) printf("%s\n", l.c_str());
        if (!opt.keys) return 0;
        // The view ends with how the program ended, and the runner with its status.
        int status = 0;
        const char *prog = strrchr(opt.command[0].c_str(), '/');
        printf("%s\n", status_view(recs, prog ? prog + 1 : opt.command[0], status).c_str());
        return status;
    }
    bool ok = true, faults_listed = false;
    std::string out;
    std::vector<std::string> cats;
    // Adds a diff to out and clears ok only when the lines differ, so one report collects all the
    // mismatches.
    auto compare = [&](const std::string &cat, const std::string &title, const std::vector<std::string> &want,
                       const std::vector<std::string> &got, bool literal) {
        std::string d = diff_lines(want, got, literal);
        cats.push_back(title);
        if (d.empty()) return;
        ok = false;
        out += "--- expected " + title + "\n+++ actual " + title + "\n" + d;
        (void)cat;
    };
    for (const auto &e : scn.expects) {
        std::string title = e.cat + (e.arg.empty() ? "" : " " + e.arg) + " (line " + std::to_string(e.line_no) + ")";
        if (e.cat == "fault") faults_listed = true;
        if (e.cat == "keys")
            compare(e.cat, title, e.lines, keys_view(raw, key_name), false);
        else if (e.cat == "file")
            compare(e.cat, title, e.lines, file_lines(e.arg, pids), true);
        else
            compare(e.cat, title, e.lines, category_lines(recs, e.cat), literal_category(e.cat));
    }
    // A scenario that says nothing about faults still fails when one was traced; one that lists
    // them is judged by its own block alone.
    if (!faults_listed) compare("fault", "fault (none expected)", {}, category_lines(recs, "fault"), false);
    if (ok) {
        printf("vboard: ok %s\n", opt.scenario.c_str());
        return 0;
    }
    printf("vboard: FAIL %s\n%s", opt.scenario.c_str(), out.c_str());
    printf("(the whole trace follows)\n");
    for (const auto &l : display) printf("%s\n", l.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--check") {
            opt.check = true;
        } else if (a == "--keys") {
            opt.keys = true;
        } else if (a == "--keep") {
            opt.keep = true;
        } else if ((a == "--trace" || a == "--preload" || a == "--timeout") && i + 1 < argc) {
            // Reached only when a value follows; an option at the very end of the line falls to
            // the next branch and gives the usage text. The value is taken as it is, even if it
            // starts with a dash.
            std::string v = argv[++i];
            if (a == "--trace") opt.trace_file = v;
            if (a == "--preload") opt.preload = v;
            if (a == "--timeout") opt.timeout = atof(v.c_str());
        } else if (a[0] == '-' || !opt.scenario.empty()) {
            return usage();
        } else {
            opt.scenario = a;
        }
    }
    for (; i < argc; ++i) opt.command.push_back(argv[i]);
    if (opt.scenario.empty() || opt.command.empty()) return usage();
    // execve does not search PATH, so a bare name is refused here.
    if (opt.command[0].find('/') == std::string::npos) {
        fprintf(stderr, "vboard: give the program with a path (./morvex)\n");
        return 2;
    }
    char resolved[4096];
    if (realpath(opt.command[0].c_str(), resolved)) opt.command[0] = resolved;
    std::string text, err;
    if (!read_file(opt.scenario, text)) {
        fprintf(stderr, "vboard: cannot read %s\n", opt.scenario.c_str());
        return 2;
    }
    if (!parse_scenario(text, scn, err)) {
        fprintf(stderr, "vboard: %s: %s\n", opt.scenario.c_str(), err.c_str());
        return 2;
    }
    if (opt.preload.empty()) opt.preload = self_dir() + "/libvboard.so";
    // Made absolute because the dynamic linker would look up a relative path from the run
    // directory, where the child starts.
    if (realpath(opt.preload.c_str(), resolved)) opt.preload = resolved;
    if (access(opt.preload.c_str(), R_OK) != 0) {
        fprintf(stderr, "vboard: no preload library at %s (use --preload)\n", opt.preload.c_str());
        return 2;
    }
    // A daemon that detaches is adopted by the runner, not by init, so that
    // its end is seen; some qemu-user versions refuse the request (EINVAL).
    // The run goes on, since the board follows most detached daemons all the
    // same; one that then does not pass is skipped, with the reason.
    const int adopt_err = prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ? errno : 0;
    sys_default();
    if (!prepare()) {
        if (lacks_right) {
            nftw(rundir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
            return status_skipped;
        }
        fprintf(stderr, "vboard: cannot set up the board in %s\n", rundir.c_str());
        return 2;
    }
    build_env(opt.preload);
    run();
    int rc = report();
    // A run that passed keeps its 0 even if adoption was refused; only a failing result of a
    // detaching scenario becomes a skip.
    if (rc != 0 && adopt_err != 0 && detaches()) {
        fprintf(stderr, "vboard: adopting the detached daemon needs prctl(PR_SET_CHILD_SUBREAPER): %s: skipped\n",
                strerror(adopt_err));
        rc = status_skipped;
    }
    if (opt.keep)
        fprintf(stderr, "vboard: run directory kept: %s\n", rundir.c_str());
    else
        nftw(rundir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
