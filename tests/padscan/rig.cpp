// SPDX-License-Identifier: MIT
#include "rig.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dispatch.h"
#include "padscan.h"
#include "uinput.h"

namespace rig {
namespace {

// Lives in memory shared with the child, so the parent can read what it recorded.
struct Shared {
    size_t used;
    long last_key_reads;
    char text[1 << 20];
};
Shared *shared = nullptr;

Board setup;            // copied into the child by fork
bool active = false;    // true inside the child: the wraps fake the devices
int next_poll = 0;
key_event last{0, 0};   // the stand-in dispatch's last key event
key_event xio_event{0, 0};
int export_opens = 0;
bool block_given = false;
alignas(4096) unsigned char arena[3 * 4096];

struct FakeFile {
    int fd;
    std::string path;
};
std::vector<FakeFile> files;
int next_fd = 700;

const FakeFile *fake(int fd) {
    for (const FakeFile &f : files)
        if (f.fd == fd) return &f;
    return nullptr;
}

bool faked_path(const char *path) {
    return strncmp(path, "/sys/", 5) == 0 || strcmp(path, "/dev/mem") == 0;
}

std::string open_flags(int flags) {
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: s = "O_RDONLY"; break;
    case O_WRONLY: s = "O_WRONLY"; break;
    default: s = "O_RDWR"; break;
    }
    int rest = flags & ~O_ACCMODE;
    if ((rest & O_SYNC) == O_SYNC) {
        s += "|O_SYNC";
        rest &= ~O_SYNC;
    }
    if (rest != 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "|0x%x", static_cast<unsigned>(rest));
        s += buf;
    }
    return s;
}

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void note(const char *fmt, ...) {
    if (shared == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    const size_t room = sizeof shared->text - shared->used;
    const int n = vsnprintf(shared->text + shared->used, room, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<size_t>(n) + 1 < room) {
        shared->used += static_cast<size_t>(n);
        shared->text[shared->used++] = '\n';
    }
}

int init() {
    const int r = padscan_init();
    note("init %d", r);
    return r;
}

void poll(uint32_t level) {
    GPIO[13] = level;
    padscan_poll();
    ++next_poll;
}

void polls(int n, uint32_t level) {
    for (int i = 0; i < n; ++i) poll(level);
}

int poll_index() { return next_poll; }

void set_xio_event(key_event e) { xio_event = e; }

void play(const std::vector<Segment> &script) {
    for (const Segment &s : script) polls(s.polls, s.level);
}

std::vector<std::string> Outcome::only(const std::string &kinds) const {
    std::vector<std::string> r;
    for (const std::string &line : log) {
        std::istringstream in(line);
        std::string first, kind;
        in >> first >> kind;
        if (kind.size() == 1 && kinds.find(kind) != std::string::npos) r.push_back(line);
    }
    return r;
}

Outcome run(const Board &s, const std::function<void()> &body) {
    if (shared == nullptr) {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        shared = static_cast<Shared *>(p);
    }
    shared->used = 0;
    shared->last_key_reads = 0;
    setup = s;

    char out_path[] = "/tmp/padscan-outXXXXXX";
    char err_path[] = "/tmp/padscan-errXXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    fflush(nullptr);  // nothing of the parent's buffers may reach the child's files

    Outcome o;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        active = true;
        xio_event = setup.xio_event;
        body();
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    close(out_fd);
    close(err_fd);
    o.out = read_file(out_path);
    o.err = read_file(err_path);
    unlink(out_path);
    unlink(err_path);
    std::istringstream lines(std::string(shared->text, shared->used));
    for (std::string line; std::getline(lines, line);) o.log.push_back(line);
    o.last_key_reads = shared->last_key_reads;
    return o;
}

}  // namespace rig

using rig::setup;

// Stand-ins for the key map.
int gpios_used() { return static_cast<int>(setup.pins.size()); }

int gpio_pin(int i) {
    const size_t pos = static_cast<size_t>(i) % 32;  // positions wrap, later slots hold 0
    return pos < setup.pins.size() ? setup.pins[pos] : 0;
}

int is_xio(int pin) { return static_cast<int>((setup.xio_lines >> pin) & 1u); }

// Stand-ins for the dispatch: record the call and keep the last key event as the real one does.
int send_gpio_keys(int pin, int value) {
    rig::note("%d G %d %d", rig::next_poll, pin, value);
    if (is_xio(pin) && value != 0) {
        rig::last = rig::xio_event;
    } else {
        const auto k = setup.keys.find(pin);
        rig::last = {k != setup.keys.end() ? k->second : 100 + pin, value};
    }
    return rig::last.key;
}

void get_last_key(key_event *out) {
    ++rig::shared->last_key_reads;
    *out = rig::last;
}

int sendKey(int key, int value) {
    rig::note("%d K %d %d", rig::next_poll, key, value);
    return 0;
}

// Fake sysfs and /dev/mem: the scanner's calls are linked to these wraps
// (-Wl,--wrap=...); anything else goes on to the C library.
extern "C" {
int __real_open(const char *path, int flags, ...);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_close(int fd);
void *__real_malloc(size_t n);
void *__real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (!rig::active || !rig::faked_path(path)) return __real_open(path, flags, mode);

    rig::note("open %s %s", path, rig::open_flags(flags).c_str());
    int fail = 0;
    if (strcmp(path, "/sys/class/gpio/export") == 0) {
        if (rig::export_opens++ == setup.export_fail_at) fail = setup.export_errno;
    } else if (strcmp(path, "/dev/mem") == 0) {
        fail = setup.mem_errno;
    } else {
        unsigned p = 0;
        char tail[32] = "";
        if (sscanf(path, "/sys/class/gpio/gpio%u/%31s", &p, tail) == 2 && p < 32 &&
            strcmp(tail, "direction") == 0) {
            if ((setup.direction_fail >> p) & 1u) fail = ENOENT;
        } else {
            fail = ENOENT;  // nothing else exists on this board
        }
    }
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    rig::files.push_back({rig::next_fd, path});
    return rig::next_fd++;
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    const rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    if (f == nullptr) return __real_write(fd, buf, n);
    rig::note("write %s \"%.*s\"", f->path.c_str(), static_cast<int>(n), static_cast<const char *>(buf));
    if (setup.export_write_errno != 0 && f->path == "/sys/class/gpio/export") {
        errno = setup.export_write_errno;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int __wrap_close(int fd) {
    if (!rig::active) return __real_close(fd);
    for (auto it = rig::files.begin(); it != rig::files.end(); ++it) {
        if (it->fd == fd) {
            rig::note("close %s", it->path.c_str());
            rig::files.erase(it);
            return 0;
        }
    }
    rig::note("close fd %d", fd);  // the scanner closing something it never opened
    return __real_close(fd);
}

void *__wrap_malloc(size_t n) {
    if (!rig::active || rig::block_given) return __real_malloc(n);
    rig::note("malloc %zu", n);
    if (setup.malloc_errno != 0) {
        errno = setup.malloc_errno;
        return nullptr;
    }
    rig::block_given = true;
    return rig::arena + setup.block_offset;
}

void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    const rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    if (f == nullptr || f->path != "/dev/mem") return __real_mmap(addr, len, prot, flags, fd, off);
    const long at = static_cast<long>(reinterpret_cast<uintptr_t>(addr) -
                                      reinterpret_cast<uintptr_t>(rig::arena + setup.block_offset));
    rig::note("mmap %zu %s%s %s%s 0x%llx at block+%ld", len,
              (prot & PROT_READ) ? "R" : "-", (prot & PROT_WRITE) ? "W" : "-",
              (flags & MAP_SHARED) ? "SHARED" : "PRIVATE", (flags & MAP_FIXED) ? "|FIXED" : "",
              static_cast<unsigned long long>(off), at);
    if (reinterpret_cast<uintptr_t>(addr) % 4096 != 0) {
        errno = EINVAL;  // as the kernel answers a fixed mapping off a page boundary
        return MAP_FAILED;
    }
    if (setup.mmap_errno != 0) {
        errno = setup.mmap_errno;
        return MAP_FAILED;
    }
    static_cast<volatile uint32_t *>(addr)[13] = setup.level;  // the pins as they stand
    return addr;
}
}
