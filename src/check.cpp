// SPDX-License-Identifier: MIT
// The check (-t). It loads what the daemon would load, but writes nothing to
// an expander and makes no keyboard: the expanders are only read, the pins
// set up, sampled once and given back. It runs beside the daemon, so it sets
// no pull, asks no edge of sysfs and logs nothing: the board stays as found.
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "confcheck.h"
#include "iic.h"
#include "keymap.h"
#include "keynames.h"
#include "messages.h"
#include "padscan.h"
#include "uinput.h"

namespace {

constexpr uint8_t iocon_bank = 0x80;  // only an MCP23017 can set it
constexpr int probe_iocon = 0x05;     // IOCON in the split-bank layout and on the MCP23008
constexpr int probe_iocon_a = 0x0A;   // IOCON at both addresses of the power-on MCP23017 layout
constexpr int probe_iocon_b = 0x0B;   // an MCP23008's pointer wraps to IODIR here

const char *const kind_names[] = {"unknown", "MCP23008", "MCP23017A", "MCP23017B"};

// Print "TITLE (N): NAME ..." for the keys of one device, or "TITLE: none".
void print_keys(const char *title, bool gamepad) {
    const key_code_set used = configured_keys();
    int n = 0;
    for (int code = 0; code < key_code_count; ++code)
        if (used[static_cast<size_t>(code)] && is_gamepad_button(code) == gamepad) ++n;
    if (n == 0) {
        out_printf("%s: none\n", title);
        return;
    }
    out_printf("%s (%d):", title, n);
    for (int code = 0; code < key_code_count; ++code) {
        if (!used[static_cast<size_t>(code)] || is_gamepad_button(code) != gamepad) continue;
        const char *name = confcheck_key_name(code);
        if (name == nullptr) name = key_name(code);
        if (name != nullptr) out_printf(" %s", name);
    }
    out_printf("\n");
}

void print_summary() {
    if (gpio_count == 0) {
        out_printf("GPIO pins: none\n");
    } else {
        out_printf("GPIO pins (%d):", gpio_count);
        for (int i = 0; i < gpio_count; ++i) out_printf(" %d", gpio_list[i]);
        out_printf("\n");
    }
    if (xio_count == 0) {
        out_printf("Expanders: none\n");
    } else {
        out_printf("Expanders (%d):", xio_count);
        for (int i = 0; i < xio_count; ++i) out_printf(" %s", xio_devs[i].name);
        out_printf("\n");
    }
    print_keys("Keyboard keys", false);
    print_keys("Gamepad buttons", true);
    padscan_say_latency();
}

// What the registers from 0x00 say the chip is; it cannot say which port it was given.
const char *chip_kind(const uint8_t *regs) {
    if ((regs[probe_iocon] & iocon_bank) != 0) return "MCP23017";
    return regs[probe_iocon_a] == regs[probe_iocon_b] ? "MCP23017" : "MCP23008";
}

void probe_expanders() {
    if (xio_count == 0) return;
    if (iic_open() < 0) {
        out_printf("Expanders not probed: no I2C bus.\n");
        return;
    }
    for (int i = 0; i < xio_count; ++i) {
        const xio_dev &rec = xio_devs[i];
        uint8_t regs[iic_probe_length] = {};
        if (iic_probe(rec.address, regs) < 0) {
            out_printf("%s at 0x%02x: no answer\n", rec.name, static_cast<unsigned>(rec.address));
            continue;
        }
        out_printf("%s at 0x%02x answers: looks like an %s (given as %s)\n", rec.name,
                   static_cast<unsigned>(rec.address), chip_kind(regs), kind_names[rec.kind]);
    }
}

// Set the pins up with the scanner's progress lines kept off standard output: the
// check prints its own. Failures still reach standard error. The pins are read
// with the pulls they have: those of the file are the daemon's to set, and a
// pull set through a line request outlives it.
int quiet_pin_setup() {
    std::array<int, gpio_pin_count> asked{};
    for (int p = 0; p < gpio_pin_count; ++p) asked[static_cast<size_t>(p)] = gpio_pull(p);
    set_pull_all(pull_as_is);
    for (int p = 0; p < gpio_pin_count; ++p) set_gpio_pull(p, pull_as_is);
    padscan_look_only();
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
    const int r = padscan_init();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    for (int p = 0; p < gpio_pin_count; ++p) set_gpio_pull(p, asked[static_cast<size_t>(p)]);
    return r;
}

void read_pins() {
    // GPIO 2 and 3 stay with I2C: making them inputs would cut the expanders off.
    int kept = 0;
    for (int i = 0; i < gpio_count; ++i) {
        const int p = gpio_list[i];
        if (xio_count == 0 || (p != 2 && p != 3)) gpio_list[kept++] = p;
    }
    gpio_count = kept;
    if (gpio_count == 0) return;
    if (quiet_pin_setup() < 0) {
        padscan_release();  // the pins exported before the failure
        out_printf("GPIO pins not read.\n");
        return;
    }
    const uint32_t levels = padscan_levels();
    padscan_release();
    for (int i = 0; i < gpio_count; ++i) {
        const int p = gpio_list[i];
        if ((levels & (uint32_t{1} << p)) != 0) continue;
        const stuck_text t = padscan_stuck_text(p);  // as the daemon words it
        out_printf("GPIO %d reads %s: %s\n", p, t.state, t.hint);
    }
}

}  // namespace

int check_config(const char *file) {
    confcheck_start();
    const bool loaded = load_config(file);
    int complaints = confcheck_finish();
    if (!loaded) {
        out_printf("No configuration file read.\n");
        ++complaints;
    }
    print_summary();
    probe_expanders();
    read_pins();
    if (complaints == 0) {
        out_printf("No complaints.\n");
        return 0;
    }
    out_printf("%d complaint(s).\n", complaints);
    return 1;
}
