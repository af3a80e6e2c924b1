// SPDX-License-Identifier: MIT
// The notification socket takes whole datagrams of NAME=VALUE lines, as the
// service manager reads them; the board only records them.
#include "notify.h"

#include "board.h"

namespace vb {

long notify_datagram(const char *msg, size_t n) {
    char text[256];
    size_t k = 0;
    for (size_t i = 0; i < n && k + 1 < sizeof text; ++i) {
        const char c = msg[i];
        // One record: lines joined by a blank, the last newline dropped.
        if (c == '\n') {
            if (i + 1 < n) text[k++] = ' ';
        } else {
            text[k++] = c >= 0x20 && c < 0x7f ? c : '?';
        }
    }
    text[k] = 0;
    trace("notify", "%s", text);
    return long(n);
}

}  // namespace vb
