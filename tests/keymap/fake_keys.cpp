// SPDX-License-Identifier: MIT
// Records key events in place of the virtual keyboard.
#include "harness.h"
#include "uinput.h"

std::vector<std::pair<int, int>> &sent_keys() {
    static std::vector<std::pair<int, int>> sent;
    return sent;
}

int sendKey(int key, int value) {
    sent_keys().emplace_back(key, value);
    return 0;
}
