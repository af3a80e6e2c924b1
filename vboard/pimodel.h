// SPDX-License-Identifier: MIT
// The board model a scenario chooses (`board pi0|pi3|pi4|pi4-5.4|pi5 ...`):
// where the GPIO block sits, the GPIO chips the kernel lists with their labels
// and sysfs numbers, the device tree's GPIO node, whether the character device
// has the v2 line requests, /dev/gpiomem exists and /dev/mem maps the block.
// Without a board line the board is the old one: no chip listed, /dev/mem
// at 0x20200000, no character device.
#pragma once
#include <cstdint>
#include <string>

namespace vb {

constexpr int max_gpiochips = 4;
constexpr int gpiochip_label_len = 32;

enum PiModel : uint8_t { pi_none, pi_zero, pi_3, pi_4, pi_5 };

struct GpioChipModel {
    char label[gpiochip_label_len];
    uint32_t base;  // sysfs number of line 0
    uint32_t lines;
    uint8_t soc;  // the SoC's pin controller: its lines 0..31 are the board's pins
    uint8_t pad[7];
};

// What a `fault gpiochip` hits (its Fault's arg).
enum GpioFaultSel : uint8_t { gf_request, gf_values, gf_events };

// Board-wide state of the model (a member of Board).
struct PiBoard {
    uint8_t model;        // PiModel
    uint8_t gpiomem;      // /dev/gpiomem exists
    uint8_t mem_refused;  // /dev/mem refuses the block (EPERM), as without iomem=relaxed
    uint8_t no_sysfs;     // no /sys/class/gpio at all
    uint8_t nchips;
    uint8_t soc_pulls;     // pins start at the SoC's pulls (`board MODEL pulls`)
    uint8_t uapi_v1;       // the character device answers no v2 request, as before Linux 5.10
    uint8_t row;           // the model's row (pimodel.cpp)
    uint64_t block_phys;   // physical address of the GPIO block (0: none to read)
    uint32_t requested;    // SoC pins held by a line request
    uint32_t value_reads;  // GPIO_V2_LINE_GET_VALUES_IOCTL calls answered
    GpioChipModel chips[max_gpiochips];
    uint8_t pull[32];      // each pin's pull (Pull)
    uint32_t taken;        // SoC pins the program ever exported or requested
    uint32_t event_reads;  // reads of line requests' event records answered
};

// What a scenario's board line asks for.
struct PiChoice {
    PiModel model = pi_none;
    int row = -1;    // the model's row: the SoC and the kernel that presents it
    long base = -1;  // the SoC controller's sysfs base; -1: the model's own
    bool gpiomem = false;
    bool mem_refused = false;
    bool no_sysfs = false;
    bool soc_pulls = false;  // the SoC's power-on pulls instead of a pull-up on every pin
};

// Parse the words after `board`; false with a message.
bool pi_parse(const std::string *words, size_t n, PiChoice &want, std::string &err);
// Fill the board's model from the scenario's choice, its pull registers in `shadow` (runner only).
void pi_fill(const PiChoice &want, PiBoard &pi, uint32_t *shadow);
// Lay the model's files into the run directory: sysfs chip entries, the device tree.
bool pi_lay_files(const PiBoard &pi, const std::string &rundir);
// The SoC controller's sysfs base, or 0 when the board has none.
uint32_t pi_soc_base(const PiBoard &pi);

}  // namespace vb
