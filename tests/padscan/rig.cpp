// SPDX-License-Identifier: MIT
#include "rig.h"

#include "presses.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
    // Bytes of text in use. The log is text[0] up to text[used], one newline after each line, and
    // the next note starts writing there.
    size_t used;
    long last_key_reads;
    long value_reads;
    char text[1 << 20];
};
// Null until the first run() maps it, then kept for later runs. While it is null note() drops its
// lines.
Shared *shared = nullptr;

Board setup;          // copied into the child by fork
bool active = false;  // true inside the child: the wraps fake the devices
// Raised after padscan_poll returns, so whatever is recorded during a poll carries that poll's
// index, counted from 0.
int next_poll = 0;
key_event last{0, 0};  // the stand-in dispatch's last key event
key_event xio_event{0, 0};
int export_opens = 0;
uint32_t pins_level = all_high;  // what the lines read through a request
// Page-aligned, as a block from a real mmap would be. The mmap wrap hands out this array as the
// register block.
alignas(4096) unsigned char arena[4096];
int64_t clock_us = 0;  // the fake monotonic clock, from 0 at the child's start
size_t next_reply = 0;

enum Kind { k_sysfs, k_text, k_mem, k_gpiomem, k_chip, k_request };

struct FakeFile {
    int fd = -1;
    std::string path;
    Kind kind = k_sysfs;
    std::string content;  // what read() gives (k_text, and a pin's direction file)
    size_t pos = 0;
    int chip = -1;                // index into setup.chips (k_chip)
    std::vector<unsigned> lines;  // requested offsets (k_request)
};
// The open fake files. Adding or erasing one can move the others, so a pointer from fake() holds
// only until the next open, close or line request.
std::vector<FakeFile> files;
// Fake descriptors start far above the low numbers the kernel hands out, because fake() tells them
// apart by number alone. A number is not reused after close, so a stale descriptor finds no file.
int next_fd = 700;

FakeFile *fake(int fd) {
    for (FakeFile &f : files)
        if (f.fd == fd) return &f;
    return nullptr;
}

bool faked_path(const char *path) {
    return strncmp(path, "/sys/", 5) == 0 || strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/gpiomem") == 0 ||
           strncmp(path, "/dev/gpiochip", 13) == 0 || strncmp(path, "/proc/device-tree/", 18) == 0;
}

// The sysfs number of GPIO 0: the base of the SoC's controller where sysfs lists one.
unsigned pin_base() {
    for (const Chip &c : setup.chips)
        if (c.in_sysfs && c.label.compare(0, 8, "pinctrl-") == 0) return c.base;
    return 0;
}

// The chip behind /dev/gpiochip<n>: the n-th chip that has a device.
int chip_device(unsigned n) {
    // k counts only chips with a device, since k++ runs only after that test passes. With devices
    // on chips 0 and 2 but not on 1, n = 1 gives index 2.
    unsigned k = 0;
    for (size_t i = 0; i < setup.chips.size(); ++i)
        if (setup.chips[i].device && k++ == n) return static_cast<int>(i);
    return -1;
}

std::string open_flags(int flags) {
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        s = "O_RDONLY";
        break;
    case O_WRONLY:
        s = "O_WRONLY";
        break;
    default:
        s = "O_RDWR";
        break;
    }
    int rest = flags & ~O_ACCMODE;
    // O_SYNC spans more than one bit on Linux and shares one with O_DSYNC, so the whole mask is
    // compared. O_DSYNC alone then falls through to the hex remainder.
    if ((rest & O_SYNC) == O_SYNC) {
        s += "|O_SYNC";
        rest &= ~O_SYNC;
    }
    if ((rest & O_CLOEXEC) != 0) {
        s += "|O_CLOEXEC";
        rest &= ~O_CLOEXEC;
    }
    // Flags without a name here still show up in the log, as one hex number, instead of vanishing.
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

// Appends one line to the shared log. The child writes and the parent reads it after the child has
// ended, so no locking is needed between them.
void note(const char *fmt, ...) {
    if (shared == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    const size_t room = sizeof shared->text - shared->used;
    const int n = vsnprintf(shared->text + shared->used, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cut the text. A line that does not fit with
    // its newline is dropped whole: used stays put and the next note overwrites the partial text.
    // With room 10, a line of 8 characters is kept and one of 9 is not.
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
    // Word 13 is the one the mmap wrap fills with the set-up level. Both this word and pins_level
    // are set before the scan, so the scanner sees the same pins whether it reads registers or a
    // line request.
    if (GPIO != nullptr) GPIO[13] = level;
    pins_level = level;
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
        // The size test matters because find() would also accept longer words that occur inside
        // kinds. For "0 G 17 1" the kind is G, while "open /dev/mem O_RDWR" has a path as second
        // word and is left out.
        if (kind.size() == 1 && kinds.find(kind) != std::string::npos) r.push_back(line);
    }
    return r;
}

// Forks a child that plays body against the fakes, waits for it, then gathers its output files,
// log and counters. Whatever the child changes in ordinary globals dies with it, so each run
// starts from the parent's untouched values.
Outcome run(const Board &s, const std::function<void()> &body) {
    // The mapping must exist before fork and be MAP_SHARED, otherwise the child would write to its
    // own copy and the parent would read an empty log.
    if (shared == nullptr) {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        shared = static_cast<Shared *>(p);
    }
    // Resetting used is enough to empty the log, as the text beyond it is not read.
    shared->used = 0;
    shared->last_key_reads = 0;
    shared->value_reads = 0;
    // Has to come before fork, which is how the board reaches the child.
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
        // From here on the wraps answer for the devices. The parent never sets this, so its own
        // calls go to the C library.
        active = true;
        xio_event = setup.xio_event;
        pins_level = setup.level;
        body();
        // _exit flushes no stdio buffers and runs no exit handlers, so the child's pending output
        // is written by hand first. Leaving this way also keeps the child from going on with the
        // parent's test run.
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    // The status stays -1 when fork fails or the child is ended by a signal, so a crash cannot be
    // taken for an exit code.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    close(out_fd);
    close(err_fd);
    o.out = read_file(out_path);
    o.err = read_file(err_path);
    unlink(out_path);
    unlink(err_path);
    // The length is given because the text has no reliable terminator of its own. The final
    // newline does not yield an extra empty line.
    std::istringstream lines(std::string(shared->text, shared->used));
    for (std::string line; std::getline(lines, line);) o.log.push_back(line);
    o.last_key_reads = shared->last_key_reads;
    o.value_reads = shared->value_reads;
    return o;
}

void expect_setup(const SetupCase &c, const std::function<void()> &body) {
    const Outcome o = run(c.setup, body);
    // Checked first and fatal: a child that died early leaves a partial log, and comparing that
    // would only bury the cause.
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.log, c.log);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

// The strings must match what the open, write and close wraps note, character for character, since
// expect_setup compares whole logs.
std::vector<std::string> export_lines(unsigned number) {
    const std::string n = std::to_string(number);
    const std::string dir = "/sys/class/gpio/gpio" + n + "/direction";
    return {"open /sys/class/gpio/export O_WRONLY",
            "write /sys/class/gpio/export \"" + n + "\"",
            "close /sys/class/gpio/export",
            "open " + dir + " O_WRONLY",
            "write " + dir + " \"in\"",
            "close " + dir};
}

// The base for the other boards, which replace the fields that differ. The ranges entry is bus
// address, CPU address and size, one word each, so the peripheral base is the second word, at byte
// offset 4.
Board pi_zero(std::vector<int> pins, unsigned base) {
    Board b;
    b.pins = std::move(pins);
    b.chips = {{"pinctrl-bcm2835", base, 54}};
    b.has_ranges = true;
    b.ranges = be_words({0x7e000000, 0x20000000, 0x02000000});
    // The NUL is added separately because building a string from a literal stops at its
    // terminator, and the device tree property includes it.
    b.compatible = std::string("brcm,bcm2835-gpio") + '\0';
    return b;
}

Board pi3(std::vector<int> pins) {
    Board b = pi_zero(std::move(pins));
    // The sysfs numbers follow on: 450 plus 8 lines gives 458. The order of the list also sets the
    // device numbers, so the header controller is gpiochip1 here.
    b.chips = {{"raspberrypi-exp-gpio", 450, 8}, {"pinctrl-bcm2835", 458, 54}};
    b.ranges = be_words({0x7e000000, 0x3f000000, 0x01000000, 0x40000000, 0x40000000, 0x00001000});
    return b;
}

Board pi4(std::vector<int> pins) {
    Board b = pi_zero(std::move(pins));
    b.chips = {{"pinctrl-bcm2711", 512, 58}, {"raspberrypi-exp-gpio", 570, 8}};
    // CPU addresses take two words here, high then low. The entry reads 0x7e000000, then 0 and
    // 0xfe000000, then the size, which puts the base at byte offset 8 instead of 4.
    b.ranges = be_words({0x7e000000, 0, 0xfe000000, 0x01800000, 0x7c000000, 0, 0xfc000000, 0x02000000});
    b.compatible = std::string("brcm,bcm2711-gpio") + '\0';
    return b;
}

Board pi5(std::vector<int> pins) {
    Board b = pi4(std::move(pins));
    b.chips = {{"gpio-brcmstb@107d508500", 512, 32}, {"gpio-brcmstb@107d517c00", 544, 15}, {"pinctrl-rp1", 571, 54}};
    b.ranges = be_words({0x7c000000, 0x10, 0, 0x04000000});
    // An empty string makes open_fake answer ENOENT for the node's compatible file, undoing what
    // pi4 filled in.
    b.compatible.clear();
    return b;
}

// Shifts from 24 down to 0 put the top byte first whatever the host's byte order: 0x7e000000
// becomes 7e 00 00 00.
std::string be_words(std::initializer_list<uint32_t> words) {
    std::string s;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((w >> shift) & 0xFF));
    return s;
}

}  // namespace rig

using rig::setup;

// Stand-ins for the key map.
int gpios_used() { return static_cast<int>(setup.pins.size()); }

int gpio_pin(int i) {
    // With pins {17, 22}, i = 1 gives 22, i = 2 gives 0 and i = 32 gives 17 again.
    const size_t pos = static_cast<size_t>(i) % 32;  // positions wrap, later slots hold 0
    return pos < setup.pins.size() ? setup.pins[pos] : 0;
}

// The masks hold 32 bits, so pin must be 0 to 31; a larger shift is undefined. The same goes for
// gpio_inverted.
int is_xio(int pin) { return static_cast<int>((setup.xio_lines >> pin) & 1u); }

// The configuration's debounce: the default three equal samples.
latency_choice latency_config = {0, default_lockout_ms, default_confirm_us};

int gpio_pull(int pin) {
    const auto p = setup.pulls.find(pin);
    return p != setup.pulls.end() ? p->second : pull_as_is;
}

int gpio_inverted(int pin) { return static_cast<int>((setup.inverted >> pin) & 1u); }

// Stand-ins for the dispatch: record the call and keep the last key event as the real one does.
int send_gpio_keys(int pin, int value) {
    rig::note("%d G %d %d", rig::next_poll, pin, value);
    // Only a press on an expander line takes the board's xio_event. Its release goes the ordinary
    // way, recording the pin's own key with value 0.
    if (is_xio(pin) && value != 0) {
        rig::last = rig::xio_event;
    } else {
        const auto k = setup.keys.find(pin);
        // A pin without a configured key still gets a distinct code: pin 17 types 117.
        rig::last = {k != setup.keys.end() ? k->second : 100 + pin, value};
    }
    return rig::last.key;
}

void get_last_key(key_event *out) {
    // Counted in shared memory so the parent can report it. The pointer is not checked, so this
    // may only be called once run() has made the mapping.
    ++rig::shared->last_key_reads;
    *out = rig::last;
}

// No key map of the rig gives a long press.
int press_rules = 0;
int press_waiting = 0;
void press_tick() {}
int64_t press_due_us() { return INT64_MAX; }

bool is_gamepad_button(int code) { return rig::setup.gamepad.count(code) != 0; }

// Recorded as kind K, apart from the G lines of send_gpio_keys, and it leaves the last key event
// alone.
int sendKey(int key, int value) {
    rig::note("%d K %d %d", rig::next_poll, key, value);
    return 0;
}

// The fake devices: the scanner's calls are linked to these wraps
// (-Wl,--wrap=...); anything else goes on to the C library.
namespace rig {
namespace {

// Gives the file the next descriptor number and returns it. This may move the stored files, so
// references to them are stale afterwards.
int add_file(FakeFile f) {
    f.fd = next_fd++;
    files.push_back(std::move(f));
    return files.back().fd;
}

// errno for opening `path` on this board, 0 when it opens; `f` is filled for the open file.
int open_fake(const char *path, FakeFile &f) {
    unsigned n = 0;
    char tail[32] = "";
    if (strcmp(path, "/sys/class/gpio/export") == 0) {
        if (!setup.sysfs_export || !setup.sysfs_dir) return ENOENT;
        // Counts only opens that got past the check above, the failing one included. With
        // export_fail_at = 1 the second open fails and the third works; -1 never matches.
        return export_opens++ == setup.export_fail_at ? setup.export_errno : 0;
    }
    if (strcmp(path, "/sys/class/gpio/unexport") == 0) return setup.sysfs_export && setup.sysfs_dir ? 0 : ENOENT;
    if (strcmp(path, "/dev/mem") == 0) {
        f.kind = k_mem;
        return setup.mem_errno;
    }
    if (strcmp(path, "/dev/gpiomem") == 0) {
        f.kind = k_gpiomem;
        return setup.gpiomem_errno;
    }
    if (strcmp(path, "/proc/device-tree/soc/gpio@7e200000/compatible") == 0) {
        if (setup.compatible.empty()) return ENOENT;
        f.kind = k_text;
        f.content = setup.compatible;
        return 0;
    }
    if (strcmp(path, "/proc/device-tree/soc/ranges") == 0) {
        if (!setup.has_ranges) return ENOENT;
        f.kind = k_text;
        f.content = setup.ranges;
        return 0;
    }
    // A result of exactly 1 means a number with nothing after it. Trailing characters would fill
    // tail and give 2, so "/dev/gpiochip0x" is refused.
    if (sscanf(path, "/dev/gpiochip%u%1s", &n, tail) == 1) {
        f.kind = k_chip;
        f.chip = chip_device(n);
        // A chip that is not there gives ENOENT whatever chipdev_errno says.
        return f.chip < 0 ? ENOENT : setup.chipdev_errno;
    }
    if (sscanf(path, "/sys/class/gpio/gpiochip%u/%31s", &n, tail) == 2) {
        for (const Chip &c : setup.chips) {
            // Matched by base number, not by position as the character devices are: gpiochip458 in
            // sysfs can be /dev/gpiochip1.
            if (!c.in_sysfs || c.base != n) continue;
            f.kind = k_text;
            if (strcmp(tail, "label") == 0)
                f.content = c.label + "\n";
            else if (strcmp(tail, "base") == 0)
                f.content = std::to_string(c.base) + "\n";
            else
                return ENOENT;
            return 0;
        }
        return ENOENT;
    }
    if (sscanf(path, "/sys/class/gpio/gpio%u/%31s", &n, tail) == 2 && strcmp(tail, "direction") == 0) {
        // The board's masks are indexed by pin, the path by sysfs number: 475 with base 458 is pin
        // 17.
        const unsigned p = n - pin_base();
        f.content = ((setup.outputs >> p) & 1u) != 0 ? "out\n" : "in\n";  // read by a busy export's check
        return n >= pin_base() && p < 32 && ((setup.direction_fail >> p) & 1u) == 0 ? 0 : ENOENT;
    }
    return ENOENT;  // nothing else exists on this board
}

std::string joined(const std::vector<unsigned> &v) {
    std::string s;
    for (unsigned x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

// Answers the chip information, line information and line request calls. Each call is noted before
// its result is decided, so refused ones are in the log too.
int chip_ioctl(FakeFile &f, unsigned long req, void *arg) {
    const Chip &c = setup.chips[static_cast<size_t>(f.chip)];
    if (req == GPIO_GET_CHIPINFO_IOCTL) {
        note("ioctl %s chipinfo", f.path.c_str());
        auto *info = static_cast<gpiochip_info *>(arg);
        *info = {};
        // Skips "/dev/", leaving a name such as gpiochip0.
        snprintf(info->name, sizeof info->name, "%s", f.path.c_str() + 5);
        snprintf(info->label, sizeof info->label, "%s", c.label.c_str());
        info->lines = c.lines;
        return 0;
    }
    if (req == GPIO_V2_GET_LINEINFO_IOCTL) {
        auto *info = static_cast<gpio_v2_line_info *>(arg);
        // Saved first, because clearing the struct below also wipes the offset the caller passed
        // in.
        const unsigned line = info->offset;
        note("ioctl %s lineinfo %u", f.path.c_str(), line);
        if (setup.lineinfo_errno != 0) {
            errno = setup.lineinfo_errno;
            return -1;
        }
        *info = {};
        info->offset = line;
        if (line < 32 && ((setup.lines_in_use >> line) & 1u) != 0) info->flags = GPIO_V2_LINE_FLAG_USED;
        return 0;
    }
    if (req != GPIO_V2_GET_LINE_IOCTL) {
        note("ioctl %s 0x%lx", f.path.c_str(), req);
        errno = ENOTTY;
        return -1;
    }
    auto *r = static_cast<gpio_v2_line_request *>(arg);
    // num_lines comes from the caller, so it is capped at the size of the offsets array before
    // copying.
    std::vector<unsigned> lines(r->offsets, r->offsets + std::min<unsigned>(r->num_lines, GPIO_V2_LINES_MAX));
    std::string attrs;
    for (unsigned k = 0; k < r->config.num_attrs && k < GPIO_V2_LINE_NUM_ATTRS_MAX; ++k) {
        char a[64];
        snprintf(a, sizeof a, " [%u 0x%llx 0x%llx]", r->config.attrs[k].attr.id,
                 static_cast<unsigned long long>(r->config.attrs[k].attr.flags),
                 static_cast<unsigned long long>(r->config.attrs[k].mask));
        attrs += a;
    }
    note("ioctl %s request %s flags 0x%llx attrs %u%s consumer %s", f.path.c_str(), joined(lines).c_str(),
         static_cast<unsigned long long>(r->config.flags), r->config.num_attrs, attrs.c_str(), r->consumer);
    // Failures are settled in order: a bad line list gives EINVAL and overrides request_errno,
    // then attributes are tried, then edge flags. With the default ENXIO for edges, a request with
    // edge flags is refused while the same one without them succeeds.
    int fail = setup.request_errno;
    std::vector<unsigned> seen;
    for (unsigned l : lines) {
        // A line beyond the chip's count or listed twice makes the whole request invalid.
        if (l >= c.lines || std::find(seen.begin(), seen.end(), l) != seen.end()) fail = EINVAL;
        seen.push_back(l);
    }
    if (lines.empty()) fail = EINVAL;
    const uint64_t edges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if (fail == 0 && r->config.num_attrs != 0) fail = setup.bias_errno;
    if (fail == 0 && (r->config.flags & edges) != 0) fail = setup.edge_errno;
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    FakeFile q;
    q.path = "request";
    q.kind = k_request;
    q.lines = lines;
    // The request gets a descriptor of its own, independent of the chip's. f must not be used past
    // this point, since adding a file can move it.
    r->fd = add_file(q);
    return 0;
}

int request_ioctl(FakeFile &f, unsigned long req, void *arg) {
    if (req != GPIO_V2_LINE_GET_VALUES_IOCTL) {
        note("ioctl request 0x%lx", req);
        errno = ENOTTY;
        return -1;
    }
    // Failed reads are counted as well, so once the limit is reached every later read fails too.
    // With values_fail_after = 3, reads one to three work and the fourth fails.
    if (setup.values_errno != 0 && shared->value_reads >= setup.values_fail_after) {
        ++shared->value_reads;
        errno = setup.values_errno;
        return -1;
    }
    ++shared->value_reads;
    auto *v = static_cast<gpio_v2_line_values *>(arg);
    uint64_t bits = 0;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        const unsigned l = f.lines[i];
        // pins_level holds 32 lines; anything above reads as high, which is released.
        const uint64_t level = l < 32 ? (pins_level >> l) & 1u : 1u;
        // Bit i stands for the i-th requested line, not for GPIO i. For lines {17, 22} with only
        // 22 high and both asked for, the result is binary 10.
        if ((v->mask >> i) & 1u) bits |= level << i;
    }
    v->bits = bits;
    return 0;
}

// Only its address is used, as a DIR pointer that no real stream can equal.
int dir_token;  // the one fake directory stream
std::vector<std::string> dir_names;
size_t dir_next = 0;
// Reused by every readdir64 call, so an entry is valid only until the next one.
dirent64 dir_entry;

}  // namespace
}  // namespace rig

extern "C" {
// With --wrap, the linker sends calls of open to __wrap_open and resolves __real_open to the C
// library's function. The same holds for each pair below.
int __real_open(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_close(int fd);
int __real_ioctl(int fd, unsigned long req, ...);
void *__real_malloc(size_t n);
void *__real_mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off);
DIR *__real_opendir(const char *path);
dirent64 *__real_readdir64(DIR *d);
int __real_closedir(DIR *d);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
int __real_clock_gettime(clockid_t id, timespec *t);
int __real_clock_nanosleep(clockid_t id, int flags, const timespec *t, timespec *left);

int __wrap_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument exists only with O_CREAT, and reading it otherwise would be undefined.
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (!rig::active || !rig::faked_path(path)) return __real_open(path, flags, mode);

    rig::note("open %s %s", path, rig::open_flags(flags).c_str());
    rig::FakeFile f;
    f.path = path;
    const int fail = rig::open_fake(path, f);
    if (fail != 0) {
        errno = fail;
        return -1;
    }
    return rig::add_file(f);
}

ssize_t __wrap_read(int fd, void *buf, size_t n) {
    rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    if (f == nullptr) return __real_read(fd, buf, n);
    if (f->kind == rig::k_request) {  // the edges poll() reported: one falling edge's record
        rig::note("read events");
        // As in the kernel, a buffer too small for one record gets EINVAL. Otherwise one record is
        // returned per call, however large the buffer.
        if (setup.events_errno != 0 || n < sizeof(gpio_v2_line_event)) {
            errno = setup.events_errno != 0 ? setup.events_errno : EINVAL;
            return -1;
        }
        gpio_v2_line_event e{};
        e.id = GPIO_V2_LINE_EVENT_FALLING_EDGE;
        memcpy(buf, &e, sizeof e);
        return static_cast<ssize_t>(sizeof e);
    }
    if (f->kind != rig::k_text && f->content.empty()) {  // a direction file reads its content
        errno = EINVAL;
        return -1;
    }
    // Reaches 0 at the end of the content, which the caller sees as end of file. Reading "458\n"
    // three bytes at a time gives 3, 1, then 0.
    const size_t k = std::min(n, f->content.size() - f->pos);
    memcpy(buf, f->content.data() + f->pos, k);
    f->pos += k;
    return static_cast<ssize_t>(k);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    const rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    if (f == nullptr) return __real_write(fd, buf, n);
    // The precision bounds the print to n bytes, as the buffer given to write need not end in a
    // NUL.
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
            // Erasing invalidates the iterator, hence the return straight after it.
            rig::files.erase(it);
            return 0;
        }
    }
    rig::note("close fd %d", fd);  // the scanner closing something it never opened
    return __real_close(fd);
}

int __wrap_ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    if (f == nullptr) return __real_ioctl(fd, req, arg);
    if (f->kind == rig::k_chip) return rig::chip_ioctl(*f, req, arg);
    if (f->kind == rig::k_request) return rig::request_ioctl(*f, req, arg);
    rig::note("ioctl %s 0x%lx", f->path.c_str(), req);
    errno = ENOTTY;
    return -1;
}

void *__wrap_malloc(size_t n) {
    // The line lands in the log that expect_setup compares in full, so an allocation a case does
    // not list makes it fail.
    if (rig::active) rig::note("malloc %zu", n);  // set-up takes no heap block
    return __real_malloc(n);
}

void *__wrap_mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
    const rig::FakeFile *f = rig::active ? rig::fake(fd) : nullptr;
    // Anonymous mappings pass fd -1, which matches no fake file, and so reach the C library.
    if (f == nullptr) return __real_mmap64(addr, len, prot, flags, fd, off);
    rig::note("mmap %s %zu %s%s %s%s 0x%llx%s", f->path.c_str(), len, (prot & PROT_READ) ? "R" : "-",
              (prot & PROT_WRITE) ? "W" : "-", (flags & MAP_SHARED) ? "SHARED" : "PRIVATE",
              (flags & MAP_FIXED) ? "|FIXED" : "", static_cast<unsigned long long>(off),
              addr == nullptr ? "" : " at a given address");
    // Only the two memory devices can be mapped; any other fake file gives ENODEV.
    const int fail = f->kind == rig::k_mem       ? setup.mmap_errno
                     : f->kind == rig::k_gpiomem ? setup.gpiomem_mmap_errno
                                                 : ENODEV;
    if (fail != 0) {
        errno = fail;
        return MAP_FAILED;
    }
    // Both devices map the same array and the offset is only noted, so indexes in setup.words
    // count from the start of the block and must stay below 1024, its size in words.
    void *block = rig::arena;
    for (const auto &w : setup.words) static_cast<volatile uint32_t *>(block)[w.first] = w.second;
    // Written after the other words, so setup.level wins even if setup.words has an entry for 13.
    static_cast<volatile uint32_t *>(block)[13] = setup.level;  // the pins as they stand
    return block;
}

DIR *__wrap_opendir(const char *path) {
    if (!rig::active || strcmp(path, "/sys/class/gpio") != 0) return __real_opendir(path);
    rig::note("opendir %s", path);
    if (!setup.sysfs_dir) {
        errno = ENOENT;
        return nullptr;
    }
    rig::dir_names = {".", ".."};
    if (setup.sysfs_export) rig::dir_names.insert(rig::dir_names.end(), {"export", "unexport"});
    for (const rig::Chip &c : setup.chips)
        if (c.in_sysfs) rig::dir_names.push_back("gpiochip" + std::to_string(c.base));
    rig::dir_next = 0;
    return reinterpret_cast<DIR *>(&rig::dir_token);
}

dirent64 *__wrap_readdir64(DIR *d) {
    // The address alone identifies the fake stream, so other directories go on to the C library.
    if (d != reinterpret_cast<DIR *>(&rig::dir_token)) return __real_readdir64(d);
    if (rig::dir_next >= rig::dir_names.size()) return nullptr;
    rig::dir_entry = {};
    snprintf(rig::dir_entry.d_name, sizeof rig::dir_entry.d_name, "%s", rig::dir_names[rig::dir_next++].c_str());
    return &rig::dir_entry;
}

int __wrap_closedir(DIR *d) {
    if (d != reinterpret_cast<DIR *>(&rig::dir_token)) return __real_closedir(d);
    rig::dir_names.clear();
    return 0;
}

// The scanner's waits: noted with the fake clock, which jumps to where each one ends.
int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (!rig::active || !setup.waits.on) return __real_poll(fds, n, timeout);
    rig::note("poll %d ms at %lld", timeout, static_cast<long long>(rig::clock_us));
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    const std::vector<rig::PollReply> &replies = setup.waits.replies;
    // Once the replies run out, after_us = -1 stands for a poll that ends at its bound with
    // nothing to report.
    const rig::PollReply r = rig::next_reply < replies.size() ? replies[rig::next_reply++] : rig::PollReply{-1, 0, 0};
    const int64_t bound_us = int64_t{timeout} * 1000;
    const bool late_time_out = r.revents == 0 && r.err == 0;
    // With timeout 10 the bound is 10000. An event at 4000 moves the clock by 4000 and returns 1.
    // An event at 12000 is too late: the clock moves by 10000 and the result is 0. A plain
    // time-out at 12000 counts as a late wake and moves the clock by the full 12000.
    const bool in_time = r.after_us >= 0 && (timeout < 0 || r.after_us <= bound_us || late_time_out);
    // An endless or zero timeout with no reply in time adds nothing, since there is no bound to
    // jump to.
    rig::clock_us += in_time ? r.after_us : timeout > 0 ? bound_us : 0;
    if (in_time && r.err != 0) {
        errno = r.err;
        return -1;
    }
    if (!in_time || r.revents == 0 || n == 0) return 0;
    fds[0].revents = r.revents;
    return 1;
}

int __wrap_clock_gettime(clockid_t id, timespec *t) {
    if (!rig::active || !setup.waits.on || id != CLOCK_MONOTONIC) return __real_clock_gettime(id, t);
    t->tv_sec = static_cast<time_t>(rig::clock_us / 1000000);
    // The remainder is taken before scaling to nanoseconds: 1500000 gives 1 s and 500000000 ns.
    t->tv_nsec = static_cast<long>(rig::clock_us % 1000000 * 1000);
    return 0;
}

int __wrap_clock_nanosleep(clockid_t id, int flags, const timespec *t, timespec *left) {
    if (!rig::active || !setup.waits.on) return __real_clock_nanosleep(id, flags, t, left);
    const int64_t at = int64_t{t->tv_sec} * 1000000 + t->tv_nsec / 1000;
    // With TIMER_ABSTIME the argument is the wake-up time itself, otherwise a span added to now.
    // Parts below a microsecond are dropped.
    rig::clock_us = (flags & TIMER_ABSTIME) != 0 ? at : rig::clock_us + at;
    rig::note("sleep to %lld", static_cast<long long>(rig::clock_us));
    return 0;
}

// The scanner's log messages go to the rig's log, never to the machine's; the
// messages module logs through the va_list forms.
void __wrap_vsyslog(int priority, const char *fmt, va_list ap) {
    // Longer messages are cut to 255 characters before being noted as kind L.
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    rig::note("%d L %d %s", rig::next_poll, priority, text);
}

void __wrap_syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __wrap_vsyslog(priority, fmt, ap);
    va_end(ap);
}

// Fortified builds with glibc call the _chk forms instead of syslog and vsyslog. They carry an
// extra flag argument, ignored here, and must be wrapped as well or those messages would reach the
// system log.
void __wrap___syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __wrap_vsyslog(priority, fmt, ap);
    va_end(ap);
}

void __wrap___vsyslog_chk(int priority, int, const char *fmt, va_list ap) { __wrap_vsyslog(priority, fmt, ap); }
}
