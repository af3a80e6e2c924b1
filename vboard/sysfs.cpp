// SPDX-License-Identifier: MIT
// The GPIO sysfs model: export and unexport make and remove a pin's
// directory and direction file; direction writes are checked.
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vb {

namespace {

// The bytes of a write carry no terminator, so they are copied and ended with a zero before strtol
// sees them; that is why 32 bytes or more are refused. One trailing newline is dropped, and base 0
// also takes hex and octal: "17\n" and "0x11" both give 17.
bool parse_sysfs_long(const char *s, size_t n, long *out) {
    char buf[32];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, s, n);
    buf[n] = 0;
    if (buf[n - 1] == '\n') buf[--n] = 0;
    if (n == 0) return false;
    char *end = nullptr;
    // strtol reports overflow through errno alone, so errno has to be zero before the call.
    errno = 0;
    long v = strtol(buf, &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Matches with or without one trailing newline, as echo writes it: "in\n" has n = 3 and w = 2, so
// n drops to 2 and the bytes compare equal. s[w] is read after the length test, so the read stays
// inside the buffer.
bool sysfs_streq(const char *s, size_t n, const char *word) {
    size_t w = strlen(word);
    if (n == w + 1 && s[w] == '\n') n = w;
    return n == w && memcmp(s, word, w) == 0;
}

void printable(const void *buf, size_t n, char *out, size_t cap) {
    size_t k = 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    // The longest escape takes 4 characters plus snprintf's zero, so a byte is started while more
    // than 5 places are left. Longer input is cut short without a mark.
    for (size_t i = 0; i < n && k + 5 < cap; ++i) {
        if (p[i] == '\n')
            k += size_t(snprintf(out + k, cap - k, "\\n"));
        else if (p[i] < 0x20 || p[i] >= 0x7f)
            k += size_t(snprintf(out + k, cap - k, "\\x%02x", p[i]));
        else
            out[k++] = char(p[i]);
    }
    out[k] = 0;
}

// A pin that can interrupt also has "edge" and "value".
void lay_edge_files(const char *dir) {
    static const char *const files[][2] = {{"edge", "none\n"}, {"value", ""}};
    for (const auto &f : files) {
        char path[640];
        snprintf(path, sizeof path, "%s/%s", dir, f[0]);
        int fd = sys.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        write_all(fd, f[1], strlen(f[1]));
        sys.close(fd);
    }
}

void unlay_edge_files(const char *dir) {
    for (const char *f : {"edge", "value"}) {
        char path[640];
        snprintf(path, sizeof path, "%s/%s", dir, f);
        sys.unlink(path);
    }
}

}  // namespace

bool sysfs_unexport(int pin) {
    Board &b = B();
    // The 54 pins span two 32-bit words: pin 33 is bit 1 of exported[1].
    if (pin < 0 || pin >= 54) return false;
    uint32_t &word = b.exported[pin / 32];
    const uint32_t mask = 1u << (pin % 32);
    if (!(word & mask)) return false;
    word &= ~mask;
    char dir[600], file[640];
    snprintf(dir, sizeof dir, "%s/sys/class/gpio/gpio%d", ctx.dir, pin + b.gpio_base);
    snprintf(file, sizeof file, "%s/direction", dir);
    // The files go first, because rmdir refuses a directory that still has entries.
    sys.unlink(file);
    if (edges_sysfs_files()) unlay_edge_files(dir);
    // The edge masks hold pins 0 to 31 in one word. Without this test, pin 33 with its mask of bit
    // 1 would clear the edges of pin 1.
    if (pin < 32) {
        b.edges.rising &= ~mask;
        b.edges.falling &= ~mask;
        // A value file still open outlives its node: the kernel answers it with errors.
        for (Dev &d : b.devs)
            if (d.kind == d_gpio_value && d.pin == pin) d.gone = 1;
    }
    rmdir(dir);
    return true;
}

long sysfs_write(Dev &d, const void *buf, size_t n) {
    Board &b = B();
    char text[128];
    // The escaped copy is for the trace; the checks below read the raw bytes.
    printable(buf, n, text, sizeof text);
    const char *s = static_cast<const char *>(buf);
    if (d.kind == d_export || d.kind == d_unexport) {
        const char *name = d.kind == d_export ? "export" : "unexport";
        long num = 0;
        if (!parse_sysfs_long(s, n, &num)) {
            trace("sysfs", "%s %s -> EINVAL", name, text);
            return -EINVAL;
        }
        // The number written counts from gpio_base: with a base of 512, 529 means pin 17. The
        // directory keeps the written number.
        long pin = num - b.gpio_base;
        if (pin < 0 || pin >= 54) {
            trace("sysfs", "%s %s -> EINVAL", name, text);
            return -EINVAL;
        }
        uint32_t &word = b.exported[pin / 32];
        uint32_t mask = 1u << (pin % 32);
        char dir[600], file[640];
        snprintf(dir, sizeof dir, "%s/sys/class/gpio/gpio%ld", ctx.dir, num);
        snprintf(file, sizeof file, "%s/direction", dir);
        if (d.kind == d_export) {
            // Line requests are held in one 32-bit word, hence the pin < 32 test before the mask
            // is used on it.
            if ((word & mask) || (pin < 32 && (b.pi.requested & mask))) {  // held by sysfs or a line request
                trace("sysfs", "export %s -> EBUSY", text);
                return -EBUSY;
            }
            word |= mask;
            if (pin < 32) b.pi.taken |= mask;
            mkdir(dir, 0755);
            // An f_nodir fault for this number leaves the pin exported and its directory made, but
            // without a direction file.
            if (!fault_find(f_nodir, int(num))) {
                int fd = sys.open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    write_all(fd, "in\n", 3);
                    sys.close(fd);
                }
            }
            if (edges_sysfs_files()) lay_edge_files(dir);
            trace("sysfs", "export %s", text);
        } else {
            if (!sysfs_unexport(int(pin))) {
                trace("sysfs", "unexport %s -> EINVAL", text);
                return -EINVAL;
            }
            trace("sysfs", "unexport %s", text);
        }
        return long(n);
    }
    if (d.kind == d_direction) {
        static const char *const words[] = {"in", "out", "high", "low"};
        bool ok = false;
        // The word is checked and traced here; the model's pin state is not touched.
        for (const char *w : words) ok = ok || sysfs_streq(s, n, w);
        trace("sysfs", "gpio%d/direction %s%s", d.pin + b.gpio_base, text, ok ? "" : " -> EINVAL");
        return ok ? long(n) : -EINVAL;
    }
    if (d.kind == d_gpio_edge) return edges_sysfs_write(d, buf, n);
    if (d.kind == d_gpio_value) {
        trace("sysfs", "gpio%d/value %s -> EPERM", d.pin + b.gpio_base, text);  // an input's value is read-only
        return -EPERM;
    }
    // What is left, such as d_gpio_other, is traced and accepted whole.
    trace("sysfs", "gpio%d write %s", d.pin + b.gpio_base, text);
    return long(n);
}

}  // namespace vb
