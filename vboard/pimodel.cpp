// SPDX-License-Identifier: MIT
// The board models: the Pis as Debian and Raspberry Pi OS kernels present
// them (chip labels, sysfs numbers, the device tree's peripheral base).
#include "pimodel.h"
#include "pulls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vb {

namespace {

struct ModelRow {
    const char *name;
    PiModel model;
    const char *gpio_compatible;  // /proc/device-tree/soc/gpio@7e200000/compatible (null: no such node)
    bool uapi_v1;                 // a kernel before the v2 line requests
    uint64_t block;               // GPIO block, physical (0: not a BCM2835 layout)
    uint32_t ranges[6];           // /proc/device-tree/soc/ranges, big-endian words
    size_t nranges;
    GpioChipModel chips[3];  // the SoC's controller first; its base is the default
    size_t nchips;
};

// Numbers from 512 as kernels from 6.6 do; `base N` gives others (Debian's 6.1: 458).
const ModelRow models[] = {
    {"pi0",
     pi_zero,
     "brcm,bcm2835-gpio",
     false,
     0x20200000,
     {0x7e000000, 0x20000000, 0x02000000},
     3,
     {{"pinctrl-bcm2835", 512, 54, 1, {}}},
     1},
    {"pi3",
     pi_3,
     "brcm,bcm2835-gpio",
     false,
     0x3f200000,
     {0x7e000000, 0x3f000000, 0x01000000, 0x40000000, 0x40000000, 0x00001000},
     6,
     {{"pinctrl-bcm2835", 512, 54, 1, {}}, {"raspberrypi-exp-gpio", 566, 8, 0, {}}},
     2},
    {"pi4",
     pi_4,
     "brcm,bcm2711-gpio",
     false,
     0xfe200000,
     {0x7e000000, 0x00000000, 0xfe000000, 0x01800000},
     4,
     {{"pinctrl-bcm2711", 512, 58, 1, {}}, {"raspberrypi-exp-gpio", 570, 8, 0, {}}},
     2},
    // A Pi 4 on a kernel older than the BCM2711's own GPIO chip and the v2 line requests (a 5.4
    // kernel, numbered from 0): the controller is labelled and sized like a BCM2835's, and the
    // character device answers no request that could carry bias flags.
    {"pi4-5.4",
     pi_4,
     "brcm,bcm2711-gpio",
     true,
     0xfe200000,
     {0x7e000000, 0x00000000, 0xfe000000, 0x01800000},
     4,
     {{"pinctrl-bcm2835", 0, 54, 1, {}}, {"raspberrypi-exp-gpio", 504, 8, 0, {}}},
     2},
    // Pi 5: the header pins are on the RP1, whose registers are nothing like GPLEV0.
    {"pi5",
     pi_5,
     nullptr,
     false,
     0,
     {0x7c000000, 0x00000010, 0x00000000, 0x04000000},
     4,
     {{"gpio-brcmstb@107d508500", 512, 32, 0, {}},
      {"gpio-brcmstb@107d517c00", 544, 15, 0, {}},
      {"pinctrl-rp1", 571, 54, 1, {}}},
     3},
};

constexpr size_t nmodels = sizeof models / sizeof models[0];

const ModelRow *row_at(int row) { return row >= 0 && size_t(row) < nmodels ? &models[row] : nullptr; }

bool put(const std::string &path, const void *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data, n) == ssize_t(n);
    // close stands on the left of the && so that the descriptor is released after a failed or
    // short write too.
    return close(fd) == 0 && ok;
}

bool put_text(const std::string &path, const std::string &text) { return put(path, text.data(), text.size()); }

}  // namespace

bool pi_parse(const std::string *w, size_t n, PiChoice &want, std::string &err) {
    if (n == 0) {
        err = "board needs a model: pi0, pi3, pi4, pi4-5.4 or pi5";
        return false;
    }
    want = PiChoice{};
    for (size_t i = 0; i < nmodels; ++i) {
        if (w[0] != models[i].name) continue;
        want.model = models[i].model;
        want.row = int(i);
    }
    if (want.model == pi_none) {
        err = "unknown board model " + w[0];
        return false;
    }
    for (size_t i = 1; i < n; ++i) {
        if (w[i] == "gpiomem") {
            want.gpiomem = true;
        } else if (w[i] == "iomem=strict") {
            want.mem_refused = true;
        } else if (w[i] == "iomem=relaxed") {
            want.mem_refused = false;
        } else if (w[i] == "nosysfs") {
            want.no_sysfs = true;
        } else if (w[i] == "pulls") {
            want.soc_pulls = true;
        } else if (w[i].compare(0, 5, "base=") == 0) {
            char *end = nullptr;
            want.base = strtol(w[i].c_str() + 5, &end, 10);
            if (*end != 0 || want.base < 0 || want.base > 100000) {
                err = "bad " + w[i];
                return false;
            }
        } else {
            err = "unknown board option " + w[i];
            return false;
        }
    }
    return true;
}

void pi_fill(const PiChoice &want, PiBoard &pi, uint32_t *shadow) {
    pi = PiBoard{};
    const ModelRow *r = row_at(want.row);
    pi.model = want.model;
    pulls_fill(pi, want.soc_pulls, shadow);
    if (!r) return;
    pi.model = want.model;
    pi.gpiomem = want.gpiomem;
    pi.mem_refused = want.mem_refused;
    pi.no_sysfs = want.no_sysfs;
    pi.uapi_v1 = r->uapi_v1;
    pi.row = uint8_t(want.row);
    pi.block_phys = r->block;
    pi.nchips = uint8_t(r->nchips);
    for (size_t i = 0; i < r->nchips; ++i) {
        pi.chips[i] = r->chips[i];
        if (pi.chips[i].soc && want.base >= 0) pi.chips[i].base = uint32_t(want.base);
    }
}

uint32_t pi_soc_base(const PiBoard &pi) {
    for (int i = 0; i < pi.nchips; ++i)
        if (pi.chips[i].soc) return pi.chips[i].base;
    return 0;
}

bool pi_lay_files(const PiBoard &pi, const std::string &rundir) {
    const ModelRow *r = pi.model != pi_none ? row_at(pi.row) : nullptr;
    if (!r) return true;
    std::string dt = rundir + "/proc";
    for (const char *d : {"", "/device-tree", "/device-tree/soc"}) mkdir((dt + d).c_str(), 0755);
    unsigned char bytes[sizeof r->ranges];
    for (size_t i = 0; i < r->nranges; ++i)
        for (int k = 0; k < 4; ++k) bytes[i * 4 + size_t(k)] = uint8_t(r->ranges[i] >> (24 - 8 * k));
    if (!put(dt + "/device-tree/soc/ranges", bytes, r->nranges * 4)) return false;
    if (r->gpio_compatible) {
        // A string list: each string with its NUL, as the kernel shows the property.
        const std::string node = dt + "/device-tree/soc/gpio@7e200000";
        mkdir(node.c_str(), 0755);
        if (!put(node + "/compatible", r->gpio_compatible, strlen(r->gpio_compatible) + 1)) return false;
    }
    if (pi.no_sysfs) return true;
    for (int i = 0; i < pi.nchips; ++i) {
        const GpioChipModel &c = pi.chips[i];
        const std::string dir = rundir + "/sys/class/gpio/gpiochip" + std::to_string(c.base);
        mkdir(dir.c_str(), 0755);
        if (!put_text(dir + "/label", std::string(c.label) + "\n") ||
            !put_text(dir + "/base", std::to_string(c.base) + "\n") ||
            !put_text(dir + "/ngpio", std::to_string(c.lines) + "\n"))
            return false;
    }
    return true;
}

}  // namespace vb
