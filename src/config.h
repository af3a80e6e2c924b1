// SPDX-License-Identifier: MIT
// Configuration loader.
#pragma once

// Read ~/.morvex.conf or /etc/morvex.conf into the key map and set every
// expander up for interrupt-on-change. Always returns 0.
int init_config();
