// SPDX-License-Identifier: MIT
// GPIO levels and the /dev/mem page that shows them (GPLEV0).
#pragma once
#include <cstddef>

namespace vb {

struct Dev;
struct ChipSlot;

// The expander at an I2C address, or nullptr.
ChipSlot *chip_at(int addr);
// GPIO levels from buttons and INT outputs; rewrites the page.
void recompute_levels();
// Record and undo writes into the GPIO page.
void check_page();
// read() and write() on /dev/mem are not how the page is used: faults.
long mem_read(Dev &d, void *buf, size_t n);
long mem_write(Dev &d, const void *buf, size_t n);

}  // namespace vb
