// SPDX-License-Identifier: MIT
// The level word's sources: the pin controller found by its label, the
// register block through a memory device, and the GPIO character device
// (the kernel's v2 line request, straight through ioctl).
#include "pinsource.h"

#include "keymap.h"
#include "pulls.h"
#include "sysfs.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char sysfs_dir[] = "/sys/class/gpio";
constexpr char ranges_path[] = "/proc/device-tree/soc/ranges";
constexpr uint64_t default_block = 0x20200000;  // BCM2835, Pi 1 and Zero
constexpr uint64_t gpio_offset = 0x200000;      // GPIO block within the peripherals
constexpr size_t block_size = 4096;
constexpr int max_chip_devices = 64;  // /dev/gpiochipN searched up to this N
constexpr char consumer[] = "morvex";

struct known_controller {
    const char *label;
    int registers;
};
constexpr std::array<known_controller, 3> controllers = {{
    {"pinctrl-bcm2835", 1},  // Pi 1, Zero, 2, 3
    {"pinctrl-bcm2711", 1},  // Pi 4
    {"pinctrl-rp1", 0},      // Pi 5: another register layout altogether
}};

int request_fd = -1;         // the line request: opened by cdev_request, closed by cdev_release only
bool request_edges = false;  // the request was made with both edge flags
gpio_v2_line_values values{};
std::array<uint8_t, 32> line_pin{};  // request position -> GPIO number
int line_count = 0;
uint32_t last_word = 0;
std::array<char, 32> device_path{};
std::array<char, chip_label_size> device_label{};  // label of the chip device_path names

const known_controller *known(const char *label) {
    for (const known_controller &c : controllers)
        if (strcmp(c.label, label) == 0) return &c;
    return nullptr;
}

// The first line of a small file, without its newline; false if it cannot be read.
bool read_line(const char *path, char *out, size_t cap) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    const ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n <= 0) return false;
    out[n] = 0;
    out[strcspn(out, "\n")] = 0;
    return true;
}

// "gpiochip" followed by digits only; the number in `n`.
bool chip_entry(const char *name, unsigned &n) {
    constexpr char prefix[] = "gpiochip";
    constexpr size_t len = sizeof prefix - 1;
    if (strncmp(name, prefix, len) != 0 || name[len] == 0) return false;
    unsigned v = 0;
    for (const char *p = name + len; *p != 0; ++p) {
        if (*p < '0' || *p > '9' || v > 100000000u) return false;
        v = v * 10 + unsigned(*p - '0');
    }
    n = v;
    return true;
}

// Takes `label` as the chip when it is known and numbered lower than one taken before.
void consider(soc_chip &chip, const char *label, unsigned base, int in_sysfs) {
    const known_controller *c = known(label);
    if (c == nullptr || (chip.found != 0 && base >= chip.base)) return;
    chip.found = 1;
    chip.in_sysfs = in_sysfs;
    chip.registers = c->registers;
    chip.base = base;
    snprintf(chip.label, sizeof chip.label, "%s", label);
}

struct sysfs_scan {
    soc_chip chip;
    bool has_export;
};

// One entry of the sysfs listing: the export file, or a chip whose label and base are read.
bool scan_entry(const char *name, void *context) {
    sysfs_scan &scan = *static_cast<sysfs_scan *>(context);
    unsigned n = 0;
    if (strcmp(name, "export") == 0) scan.has_export = true;
    if (!chip_entry(name, n)) return true;
    std::array<char, 64> path{};
    std::array<char, chip_label_size> label{};
    snprintf(path.data(), path.size(), "%s/gpiochip%u/label", sysfs_dir, n);
    if (!read_line(path.data(), label.data(), label.size()) || known(label.data()) == nullptr) return true;
    std::array<char, 16> base{};
    snprintf(path.data(), path.size(), "%s/gpiochip%u/base", sysfs_dir, n);
    unsigned b = 0;
    if (read_line(path.data(), base.data(), base.size()) && sscanf(base.data(), "%u", &b) == 1)
        consider(scan.chip, label.data(), b, 1);
    return true;
}

// Lists the sysfs chips; true when the directory has the legacy "export" file.
bool scan_sysfs(soc_chip &chip) {
    sysfs_scan scan{chip, false};
    sysfs_list(sysfs_dir, scan_entry, &scan);
    chip = scan.chip;
    return scan.has_export;
}

// Opens /dev/gpiochipN, N from 0 up, until the label matches; the descriptor or -1 with `f` set.
int open_chip_device(const char *label, source_failure &f) {
    int opened = 0;
    int first_err = 0;
    std::array<char, 32> first_path{};
    for (int n = 0; n < max_chip_devices; ++n) {
        std::array<char, 32> path{};
        snprintf(path.data(), path.size(), "/dev/gpiochip%d", n);
        const int fd = open(path.data(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) break;
            if (first_err == 0) {
                first_err = errno;
                first_path = path;
            }
            continue;
        }
        ++opened;
        gpiochip_info info{};
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
            info.label[sizeof info.label - 1] = 0;
            if (label == nullptr ? known(info.label) != nullptr : strcmp(info.label, label) == 0) {
                device_path = path;
                memcpy(device_label.data(), info.label, device_label.size());
                return fd;
            }
        }
        close(fd);
    }
    if (first_err != 0) {
        snprintf(f.prefix, sizeof f.prefix, "%s", first_path.data());
        f.err = first_err;
    } else {
        snprintf(f.prefix, sizeof f.prefix, "/dev/gpiochip*");
        f.err = opened != 0 ? ENODEV : ENOENT;
    }
    return -1;
}

// Reads every requested line and spreads the bits to their GPIO numbers.
bool read_values(uint32_t &word) {
    if (line_count == 0) {
        word = 0;
        return true;
    }
    if (ioctl(request_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return false;
    uint32_t w = 0;
    for (int i = 0; i < line_count; ++i) w |= uint32_t((values.bits >> i) & 1u) << line_pin[size_t(i)];
    word = w;
    return true;
}

// One flags attribute per pull asked for, over the lines that want it; the count.
unsigned bias_attributes(gpio_v2_line_config &config, const int *offsets, int n) {
    unsigned k = 0;
    for (int pull = pull_up; pull <= pull_none; ++pull) {
        uint64_t mask = 0;
        for (int i = 0; i < n; ++i)
            if (gpio_pull(offsets[i]) == pull) mask |= uint64_t{1} << i;
        if (mask == 0) continue;
        gpio_v2_line_config_attribute &a = config.attrs[k++];
        a = gpio_v2_line_config_attribute{};
        a.attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
        a.attr.flags = config.flags | pull_bias_flags(pull);
        a.mask = mask;
    }
    return k;
}

// The line info of `line`: 1 in use, 0 free, -1 when the chip does not answer it.
int line_used(int chip, int line) {
    gpio_v2_line_info info{};
    info.offset = unsigned(line);
    if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) return -1;
    return (info.flags & GPIO_V2_LINE_FLAG_USED) != 0 ? 1 : 0;
}

// The lines of `offsets` (GPIO 0..31) that the chip reports in use, as a GPIO mask.
uint32_t lines_in_use(int chip, const int *offsets, int n) {
    uint32_t used = 0;
    for (int i = 0; i < n; ++i)
        if (offsets[i] < 32 && line_used(chip, offsets[i]) == 1) used |= uint32_t{1} << offsets[i];
    return used;
}

}  // namespace

soc_chip find_soc_chip() {
    soc_chip chip{};
    const bool has_export = scan_sysfs(chip);
    if (!has_export) chip.in_sysfs = 0;  // listed, but nothing to export it with
    if (has_export || chip.found != 0) return chip;
    // No legacy sysfs: the character devices name the controller by the same label.
    source_failure ignored{};
    const int fd = open_chip_device(nullptr, ignored);
    if (fd >= 0) {
        consider(chip, device_label.data(), 0, 0);
        close(fd);
    }
    return chip;
}

uint64_t gpio_block_address() {
    std::array<unsigned char, 12> r{};
    const int fd = open(ranges_path, O_RDONLY);
    if (fd < 0) return default_block;
    const ssize_t n = read(fd, r.data(), r.size());
    close(fd);
    auto word = [&r](size_t at) {
        return uint32_t(r[at]) << 24 | uint32_t(r[at + 1]) << 16 | uint32_t(r[at + 2]) << 8 | r[at + 3];
    };
    if (n < 8) return default_block;
    uint32_t base = word(4);
    if (base == 0) {
        if (n < 12) return default_block;
        base = word(8);  // two-cell parent address: the high word is 0
    }
    return uint64_t(base) + gpio_offset;
}

volatile uint32_t *map_block(const char *path, uint64_t offset, const char *map_prefix, int &fd, source_failure &f) {
    fd = open(path, O_RDWR | O_SYNC);
    if (fd < 0) {
        f.err = errno;
        snprintf(f.prefix, sizeof f.prefix, "%s", path);
        return nullptr;
    }
    // The kernel picks the address: a fixed one must suit the data cache of aliasing ARMv6 cores.
    void *m = mmap64(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off64_t(offset));
    if (m == MAP_FAILED) {
        f.err = errno;
        snprintf(f.prefix, sizeof f.prefix, "%s", map_prefix);
        return nullptr;
    }
    close(fd);  // the mapping outlives the descriptor
    fd = -1;
    return static_cast<volatile uint32_t *>(m);
}

int cdev_request(const char *label, const int *offsets, int n, uint32_t &first, source_failure &f) {
    const int chip = open_chip_device(label, f);
    if (chip < 0) return -1;
    if (n == 0) {  // nothing to request: every poll reads the empty word
        close(chip);
        first = 0;
        return 0;
    }
    gpio_v2_line_request req{};
    for (int i = 0; i < n; ++i) {
        req.offsets[i] = unsigned(offsets[i]);
        line_pin[size_t(i)] = uint8_t(offsets[i]);
    }
    req.num_lines = unsigned(n);
    snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
    bool biased = false;
    for (int i = 0; i < n; ++i) biased = biased || gpio_pull(offsets[i]) != pull_as_is;
    // Edges let the scanner sleep while nothing moves; a chip without interrupts refuses them.
    constexpr uint64_t edge_flags =
        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    const auto ask = [&](bool edges, bool bias) {
        req.config.flags = edges ? edge_flags : uint64_t{GPIO_V2_LINE_FLAG_INPUT};
        req.config.num_attrs = bias ? bias_attributes(req.config, offsets, n) : 0;
        return ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    };
    int r = ask(true, biased);
    bool with_edges = r == 0;
    if (!with_edges) r = ask(false, biased);  // pins not asked for keep the bias the board has
    if (r != 0 && biased) {
        // A refused bias leaves the pulls as they are; the buttons may still work.
        const int bias_err = errno;
        r = ask(true, false);
        with_edges = r == 0;
        if (!with_edges) r = ask(false, false);
        if (r == 0) pulls_not_set(offsets, n, strerror(bias_err));
    }
    const int e = errno;
    if (r != 0 && e == EBUSY) f.busy = lines_in_use(chip, offsets, n);
    close(chip);  // the request lives on without the chip's descriptor
    if (r != 0) {
        snprintf(f.prefix, sizeof f.prefix, "%s", device_path.data());
        f.err = e;
        return -1;
    }
    request_fd = req.fd;
    line_count = n;
    values.mask = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    if (!read_values(last_word)) {
        f.err = errno;
        snprintf(f.prefix, sizeof f.prefix, "%s", device_path.data());
        close(request_fd);
        request_fd = -1;
        return -1;
    }
    first = last_word;
    request_edges = with_edges;
    return 0;
}

bool cdev_set_pulls(const char *label, const int *offsets, int n, uint32_t &set) {
    set = 0;
    std::array<int, 32> asked{};
    int nasked = 0;
    for (int i = 0; i < n; ++i)
        if (offsets[i] >= 0 && offsets[i] < 32 && gpio_pull(offsets[i]) != pull_as_is)
            asked[size_t(nasked++)] = offsets[i];
    if (nasked == 0) return true;
    source_failure ignored{};
    const int chip = open_chip_device(label, ignored);
    if (chip < 0) return false;
    // A line another program holds keeps its pull: only the free ones are asked for.
    gpio_v2_line_request req{};
    std::array<int, 32> lines{};
    int nlines = 0;
    for (int i = 0; i < nasked; ++i) {
        const int used = line_used(chip, asked[size_t(i)]);
        if (used < 0) {  // no v2 line info: no v2 line request, nor its bias flags
            close(chip);
            return false;
        }
        if (used == 0) {
            lines[size_t(nlines)] = asked[size_t(i)];
            req.offsets[nlines++] = unsigned(asked[size_t(i)]);
        }
    }
    int r = 0;
    if (nlines > 0) {
        req.num_lines = unsigned(nlines);
        snprintf(req.consumer, sizeof req.consumer, "%s", consumer);
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
        req.config.num_attrs = bias_attributes(req.config, lines.data(), nlines);
        r = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    }
    close(chip);
    if (r != 0) return false;
    if (nlines > 0) close(req.fd);  // the pulls stay; sysfs takes the lines next
    for (int i = 0; i < nlines; ++i) set |= uint32_t{1} << lines[size_t(i)];
    return true;
}

const char *cdev_path() { return device_path.data(); }

int cdev_edge_fd() { return request_edges ? request_fd : -1; }

void cdev_release() {
    if (request_fd >= 0) close(request_fd);
    request_fd = -1;
    request_edges = false;
    line_count = 0;
}

uint32_t cdev_levels() {
    uint32_t w = 0;
    if (read_values(w)) last_word = w;  // a failed read holds the last levels
    return last_word;
}
