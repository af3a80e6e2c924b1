// SPDX-License-Identifier: MIT
// Where the scanner's level word comes from: the SoC's pin controller as the
// running kernel lists it, the GPIO register block mapped from a memory
// device, or one line request on the GPIO character device.
//
// Files read, in this order (set-up only):
//   /sys/class/gpio                directory listing: "export" and gpiochipN
//   /sys/class/gpio/gpiochipN/label  for every gpiochipN listed
//   /sys/class/gpio/gpiochipN/base   for the chip whose label is known
//   /dev/gpiochip0, 1, ...         only where /sys/class/gpio has no "export":
//                                  GPIO_GET_CHIPINFO_IOCTL, label compared,
//                                  until the first number that does not exist
//   /proc/device-tree/soc/ranges   before /dev/mem: peripheral base, a
//                                  big-endian word at 4 (at 8 if that is 0)
// Known controllers: pinctrl-bcm2835 and pinctrl-bcm2711 (registers), and
// pinctrl-rp1 (Pi 5: character device only).
//
// For the pulls of a register source, cdev_set_pulls opens the chip's
// /dev/gpiochipN the same way and asks GPIO_V2_GET_LINEINFO_IOCTL of each line
// before its request.
//
// Descriptors: the line request is opened by cdev_request and closed by
// cdev_release, here only (cdev_set_pulls closes its own at once); the edge
// source is lent it (cdev_edge_fd) and never closes it. map_block closes its
// device once mapped.
#pragma once
#include <cstdint>

constexpr int chip_label_size = 32;  // as the kernel's chip info carries it

struct soc_chip {
    int found;      // 1 when a known controller was found
    int in_sysfs;   // 1 when /sys/class/gpio lists it: its pins are exported there
    int registers;  // 1 for a BCM2835-family controller, whose GPLEV0 may be read
    unsigned base;  // sysfs number of the controller's line 0
    char label[chip_label_size];
};

// One call that failed while a source was tried: perror's prefix and the errno.
struct source_failure {
    char prefix[48];
    int err;
    uint32_t busy;  // bit p: the request was refused because GPIO p is in use by another program
};

// The SoC's pin controller: from the sysfs listing, else (no sysfs export) from the character devices.
soc_chip find_soc_chip();
// Physical address of the GPIO block: the device tree's peripheral base + 0x200000, else 0x20200000.
uint64_t gpio_block_address();
// Map the 4096-byte block of `path` at `offset` without choosing the address; the block or null.
// `fd` holds the open descriptor (closed on success, left open when the mapping fails).
volatile uint32_t *map_block(const char *path, uint64_t offset, const char *map_prefix, int &fd, source_failure &f);
// Request `n` lines (`offsets`) as inputs from the character device of `label` and read them once
// into `first`; 0, or -1 with `f` set.
int cdev_request(const char *label, const int *offsets, int n, uint32_t &first, source_failure &f);
// Set the asked pulls (gpio_pull) of the free lines among `offsets` through the character device of
// `label`: one input request with bias flags, released at once; the pin controller driver keeps the
// pulls. False where no character device with v2 line requests answers (the register block's turn);
// else `set` holds the GPIO mask of the lines set, lines in use left out.
bool cdev_set_pulls(const char *label, const int *offsets, int n, uint32_t &set);
// The line request's descriptor when it was made with both edge flags, for the edge source; else -1.
int cdev_edge_fd();
// Path of the character device the request holds ("" before one succeeded).
const char *cdev_path();
// Close the line request, if one is held.
void cdev_release();
// One GPIO_V2_LINE_GET_VALUES_IOCTL as a level word (bit p = line p); the previous word if it fails.
uint32_t cdev_levels();
