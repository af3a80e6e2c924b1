// SPDX-License-Identifier: MIT
// The GPIO character device as the kernel's v2 uAPI answers it: chip info,
// one line request for several lines (refused with EBUSY while sysfs holds
// a line), and value reads of the requested lines from the board's levels.
#include "board.h"

#include <linux/gpio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vb {

namespace {


// Null when the descriptor's chip index lies beyond the board's chip table, so callers test the
// result before using it.
const GpioChipModel *chip_of(const Dev &d) {
    const PiBoard &pi = B().pi;
    return d.chip < pi.nchips ? &pi.chips[d.chip] : nullptr;
}

// The lines of a list as text, "17,22".
void line_list(const uint32_t *lines, uint32_t n, char *out, size_t cap) {
    size_t k = 0;
    out[0] = 0;
    // Twelve bytes are the most one step needs: a comma, ten digits and the NUL. Offsets are
    // printed before they are range-checked, so a full 32-bit number must fit; a list too long for
    // the buffer ends after a whole number.
    for (uint32_t i = 0; i < n && k + 12 < cap; ++i)
        k += size_t(snprintf(out + k, cap - k, i ? ",%u" : "%u", lines[i]));
}

constexpr uint64_t edge_flags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t bias_flags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;

// An input with edges as asked, and at most one bias: what the board models.
bool plain_input(uint64_t flags) {
    const uint64_t bias = flags & bias_flags;
    // Once edges and bias are masked out, exactly the input flag must remain, so output or
    // active-low requests fail. Subtracting one and masking clears the lowest set bit, which
    // leaves zero for no bias or one: 0x100 gives 0, but 0x300 gives 0x200 and is refused.
    return (flags & ~(edge_flags | bias_flags)) == GPIO_V2_LINE_FLAG_INPUT && (bias & (bias - 1)) == 0;
}

// Attributes that set flags for some lines, with the request's edges; each as text in `out`.
bool plain_attributes(const gpio_v2_line_config &c, uint32_t n, char *out, size_t cap) {
    size_t k = 0;
    out[0] = 0;
    // num_attrs comes from the caller, so the second bound keeps the loop inside the array; the
    // return after the loop then refuses an excessive count.
    for (uint32_t i = 0; i < c.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute &a = c.attrs[i];
        // Edges must match the request's own because gpioline_setup keeps a single edge setting
        // for the whole request.
        if (a.attr.id != GPIO_V2_LINE_ATTR_ID_FLAGS || !plain_input(a.attr.flags) ||
            (a.attr.flags & edge_flags) != (c.flags & edge_flags))
            return false;
        // With the buffer nearly full, further attributes are still checked but drop out of the
        // trace text. The mask is cut to the n requested lines, 0x3 for two; 64 lines are handled
        // apart because shifting by 64 is undefined.
        if (k + 40 < cap)
            k += size_t(snprintf(out + k, cap - k, " attr flags 0x%llx mask 0x%llx", (unsigned long long)a.attr.flags,
                                 (unsigned long long)(a.mask & (n >= 64 ? ~0ull : (1ull << n) - 1))));
    }
    return c.num_attrs <= GPIO_V2_LINE_NUM_ATTRS_MAX;
}

// The pull a request's flags ask for, or -1 to leave it.
int bias_pull(uint64_t flags) {
    if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) return pl_up;
    if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) return pl_down;
    if (flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED) return pl_none;
    // Distinct from pl_none: no bias flag leaves the pull as it was, while the disabled flag
    // removes it.
    return -1;
}

// The granted request's bias on each of the SoC's lines it holds, last matching attribute first.
void apply_bias(const gpio_v2_line_request &req, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t flags = req.config.flags;
        for (uint32_t k = 0; k < req.config.num_attrs; ++k)
            if (req.config.attrs[k].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && ((req.config.attrs[k].mask >> i) & 1u))
                flags = req.config.attrs[k].attr.flags;
        const int p = bias_pull(flags);
        if (p >= 0 && req.offsets[i] < 32) pull_set(int(req.offsets[i]), uint8_t(p), "line request");
    }
    recompute_levels();
}

// Decides whether a request is granted and applies its pulls, but marks no line as held;
// gpioline_setup does that once the descriptor exists.
long request_lines(Dev &d, gpio_v2_line_request &req) {
    const GpioChipModel *c = chip_of(d);
    char list[400];
    // An excessive count becomes 0, which keeps reads of the offsets in bounds and is refused
    // below like an empty request.
    const uint32_t n = req.num_lines <= GPIO_V2_LINES_MAX ? req.num_lines : 0;
    line_list(req.offsets, n, list, sizeof list);
    const char *consumer = req.consumer[0] ? req.consumer : "?";
    char attrs[400];
    // If the first test fails, attrs is never written; the trace therefore reads it only when
    // modelled is true.
    const bool modelled = plain_input(req.config.flags) && plain_attributes(req.config, n, attrs, sizeof attrs);
    auto answer = [&](long r) {
        trace("gpiochip", "GPIO_V2_GET_LINE_IOCTL gpiochip%u lines %s flags 0x%llx%s consumer %.32s -> %s", d.chip,
              list, (unsigned long long)req.config.flags, modelled ? attrs : "", consumer,
              r < 0 ? errno_name(int(-r)) : "ok");
        return r;
    };
    if (!c || n == 0) return answer(-EINVAL);
    // Bit mask of the SoC lines asked for, 0x420000 for 17 and 22. Lines of other chips, or from
    // 32 up, add no bit and so can't be found busy.
    uint32_t pins = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (req.offsets[i] >= c->lines) return answer(-EINVAL);
        for (uint32_t j = 0; j < i; ++j)
            if (req.offsets[j] == req.offsets[i]) return answer(-EINVAL);
        if (c->soc && req.offsets[i] < 32) pins |= 1u << req.offsets[i];
    }
    if (!modelled) {
        trace("fault", "gpiochip%u: only plain input requests are modelled (flags 0x%llx, %u attributes)", d.chip,
              (unsigned long long)req.config.flags, req.config.num_attrs);
        return answer(-EINVAL);
    }
    const PiBoard &pi = B().pi;
    if ((pins & (B().exported[0] | pi.requested)) != 0) return answer(-EBUSY);  // sysfs or another request holds one
    // Comes after the validity and busy checks, so an injected error shows only on a request that
    // passed them.
    if (const Fault *f = fault_find(f_gpiochip, gf_request)) return answer(-f->err);
    // Bias bits are stripped first, so edges_request sees just input and edge flags. Pulls change
    // only after it grants the request.
    const long r = answer(edges_request(req.config.flags & (GPIO_V2_LINE_FLAG_INPUT | edge_flags)));
    // Only the SoC controller's lines have pulls the board models.
    if (r >= 0 && c->soc) apply_bias(req, n);
    return r;
}

}  // namespace

bool gpiochip_present(int n) {
    const PiBoard &pi = B().pi;
    return pi.model != pi_none && n >= 0 && n < pi.nchips;
}

long gpiochip_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    const GpioChipModel *c = chip_of(d);
    if (!c) return -ENODEV;
    if (req == GPIO_GET_CHIPINFO_IOCTL) {
        auto *info = reinterpret_cast<gpiochip_info *>(arg);
        memset(info, 0, sizeof *info);
        snprintf(info->name, sizeof info->name, "gpiochip%u", d.chip);
        snprintf(info->label, sizeof info->label, "%s", c->label);
        info->lines = c->lines;
        trace("gpiochip", "GPIO_GET_CHIPINFO_IOCTL gpiochip%u -> %s, %u lines", d.chip, c->label, c->lines);
        return 0;
    }
    if (B().pi.uapi_v1 && (req == GPIO_V2_GET_LINE_IOCTL || req == GPIO_V2_GET_LINEINFO_IOCTL)) {
        // A kernel before 5.10 knows neither request: its character device refuses what it does not know.
        trace("gpiochip", "%s gpiochip%u -> EINVAL (no v2 line requests)",
              req == GPIO_V2_GET_LINE_IOCTL ? "GPIO_V2_GET_LINE_IOCTL" : "GPIO_V2_GET_LINEINFO_IOCTL", d.chip);
        return -EINVAL;
    }
    if (req == GPIO_V2_GET_LINE_IOCTL) return request_lines(d, *reinterpret_cast<gpio_v2_line_request *>(arg));
    if (req == GPIO_V2_GET_LINEINFO_IOCTL) {
        auto *info = reinterpret_cast<gpio_v2_line_info *>(arg);
        // Copied out first because the memset below wipes the structure, offset included.
        const uint32_t line = info->offset;
        if (line >= c->lines || info->num_attrs != 0) {
            trace("gpiochip", "GPIO_V2_GET_LINEINFO_IOCTL gpiochip%u line %u -> EINVAL", d.chip, line);
            return -EINVAL;
        }
        memset(info, 0, sizeof *info);
        info->offset = line;
        // Zero for a line the board doesn't track, which makes both tests below false and reports
        // it free.
        const uint32_t m = c->soc && line < 32 ? 1u << line : 0;
        const bool sysfs = (B().exported[0] & m) != 0;
        const bool requested = (B().pi.requested & m) != 0;
        if (sysfs || requested) {
            info->flags = GPIO_V2_LINE_FLAG_USED;
            snprintf(info->consumer, sizeof info->consumer, "%s", sysfs ? "sysfs" : "other");
        }
        trace("gpiochip", "GPIO_V2_GET_LINEINFO_IOCTL gpiochip%u line %u -> %s", d.chip, line,
              sysfs       ? "used by sysfs"
              : requested ? "used by a request"
                          : "free");
        return 0;
    }
    trace("gpiochip", "ioctl 0x%lx -> ENOTTY", req);
    return -ENOTTY;
}

void gpioline_setup(Dev &line, const Dev &chip, const gpio_v2_line_request &req) {
    line.chip = chip.chip;
    line.nlines = uint8_t(req.num_lines);
    // Bit 0 is rising and bit 1 falling, so a request for both stores 3.
    line.eflags = uint8_t(((req.config.flags & GPIO_V2_LINE_FLAG_EDGE_RISING) ? 1 : 0) |
                          ((req.config.flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) ? 2 : 0));
    const GpioChipModel *c = chip_of(chip);
    for (uint32_t i = 0; i < req.num_lines && i < sizeof line.lines; ++i) {
        line.lines[i] = uint8_t(req.offsets[i]);
        if (c && c->soc && req.offsets[i] < 32) B().pi.requested |= 1u << req.offsets[i];
        // Unlike requested, this bit is not cleared by gpioline_release.
        if (c && c->soc && req.offsets[i] < 32) B().pi.taken |= 1u << req.offsets[i];
    }
}

long gpioline_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    if (req != GPIO_V2_LINE_GET_VALUES_IOCTL) {
        trace("gpiochip", "line request ioctl 0x%lx -> EINVAL", req);
        return -EINVAL;
    }
    auto *v = reinterpret_cast<gpio_v2_line_values *>(arg);
    Board &b = B();
    // Counted board-wide and before the mask check, so a read refused for an empty mask also moves
    // the injected fault closer. With f->n at 3, the fourth read is the first that can fail.
    ++b.pi.value_reads;
    if (v->mask == 0) return -EINVAL;
    if (const Fault *f = fault_find(f_gpiochip, gf_values))
        if (b.pi.value_reads > uint32_t(f->n)) return -f->err;
    const GpioChipModel *c = chip_of(d);
    uint64_t bits = 0;
    for (int i = 0; i < d.nlines; ++i) {
        const unsigned l = d.lines[i];
        // Lines beyond the board's 32 pins read high, as pulled-up inputs.
        const uint64_t high = c && c->soc && l < 32 ? (b.levels >> l) & 1u : 1u;
        if ((v->mask >> i) & 1u) bits |= high << i;
    }
    v->bits = bits;
    return 0;
}

// Clears the bits without checking who holds them; this relies on request_lines refusing overlaps
// with EBUSY, so no two requests share a tracked line.
void gpioline_release(Dev &d) {
    const GpioChipModel *c = chip_of(d);
    for (int i = 0; c && c->soc && i < d.nlines; ++i)
        if (d.lines[i] < 32) B().pi.requested &= ~(1u << d.lines[i]);
}

}  // namespace vb
