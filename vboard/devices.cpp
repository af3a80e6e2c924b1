// SPDX-License-Identifier: MIT
// The device table: the nodes the board models, and the open devices shared
// by every process of the run. A new device model adds its row to nodes[].
#include "board.h"

#include <cstring>

namespace vb {

namespace {

// Answers which device nodes exist and keeps the slots of open devices in the shared board. A
// lookup by path or kind yields a row whose handlers then work on a Dev slot. dev_new() claims a
// slot, processes refer to it through their devrefs, and dev_unref() frees it once no live process
// does.
const DevNode nodes[] = {
    {d_uinput, "/dev/uinput", "uinput", uinput_read, uinput_write, uinput_ioctl, during_now, during_uinput, during_now},
    {d_i2c, "/dev/i2c-1", "i2c", i2c_read, i2c_write, i2c_ioctl, during_i2c, during_i2c, during_i2c},
    {d_mem, "/dev/mem", "mem", mem_read, mem_write, nullptr, during_now, during_now, during_now},
    {d_gpiomem, "/dev/gpiomem", "gpiomem", mem_read, mem_write, nullptr, during_now, during_now, during_now},
    {d_gpiochip, "/dev/gpiochip0", "gpiochip", nullptr, nullptr, gpiochip_ioctl, during_now, during_now, during_now},
    {d_gpiochip, "/dev/gpiochip1", "gpiochip", nullptr, nullptr, gpiochip_ioctl, during_now, during_now, during_now},
    {d_gpiochip, "/dev/gpiochip2", "gpiochip", nullptr, nullptr, gpiochip_ioctl, during_now, during_now, during_now},
    {d_gpiochip, "/dev/gpiochip3", "gpiochip", nullptr, nullptr, gpiochip_ioctl, during_now, during_now, during_now},
    // A line request's descriptor: made by the library, never opened by name.
    {d_gpioline, "anon:gpio-line", "gpiochip", edges_line_read, nullptr, gpioline_ioctl, during_now, during_now,
     during_now},
};

}  // namespace

const DevNode *node_by_path(const char *path) {
    for (const auto &n : nodes)
        if (strcmp(n.path, path) == 0) return &n;
    return nullptr;
}

bool node_present(const DevNode &n) {
    if (n.kind == d_gpiomem) return B().pi.gpiomem != 0;
    // The one digit after the prefix is the chip's index: "/dev/gpiochip2" gives 2.
    if (n.kind == d_gpiochip) return gpiochip_present(n.path[strlen("/dev/gpiochip")] - '0');
    return true;
}

const DevNode *node_of(uint8_t kind) {
    for (const auto &n : nodes)
        if (n.kind == kind) return &n;
    return nullptr;
}

int dev_new(uint8_t kind) {
    Board &b = B();
    for (int i = 0; i < max_devs; ++i) {
        if (b.devs[i].kind != d_none) continue;
        // Freeing a slot resets only its kind, so the previous device's data is wiped here.
        memset(&b.devs[i], 0, sizeof b.devs[i]);
        b.devs[i].kind = kind;
        b.devs[i].pin = -1;
        // The counter is not lowered on release, so a reopened uinput gets a new number.
        if (kind == d_uinput) b.devs[i].number = uint8_t(++b.ndevs);
        return i;
    }
    return -1;
}

void dev_unref(int dev) {
    Board &b = B();
    if (dev < 0 || dev >= max_devs) return;
    // References of dead processes do not count, those of exiting ones still do.
    for (uint32_t i = 0; i < b.nprocs; ++i)
        if (b.procs[i].devrefs[dev] && live_state(b.procs[i].state)) return;
    Dev &d = b.devs[dev];
    // Both releases need the slot's data, so the kind is cleared last.
    if (d.kind == d_uinput && d.created) uinput_release(d, "device removed: descriptor closed");
    if (d.kind == d_gpioline) gpioline_release(d);
    d.kind = d_none;
}

}  // namespace vb
