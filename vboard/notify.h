// SPDX-License-Identifier: MIT
// The service manager's notification socket ($NOTIFY_SOCKET): what a
// program tells it.
#pragma once
#include <cstddef>

namespace vb {

// One datagram to the socket: its NAME=VALUE lines traced as one `notify`
// record; the bytes taken.
long notify_datagram(const char *msg, size_t n);

}  // namespace vb
