# SPDX-License-Identifier: MIT
# The device description that evtest prints before its events, with each
# event type's codes given as number ranges (names vary between evtest
# versions, numbers do not).
function put_range() {
    if (lo >= 0) ranges = ranges " " (lo == hi ? lo : lo "-" hi)
}
function flush_type() {
    put_range()
    if (type != "") print type (ranges == "" ? "" : ": codes" ranges)
    type = ""; ranges = ""; lo = -1; hi = -1
}
BEGIN { lo = -1; hi = -1 }
/^Testing \.\.\./ || /^Event:/ { exit }
/^Input device ID:/ || /^Input device name:/ || /^Properties:/ || /^Key repeat handling:/ {
    flush_type(); print; next
}
/^  Event type / { flush_type(); type = substr($0, 3); next }
/^    Event code / {
    c = $3 + 0
    if (lo >= 0 && c == hi + 1) { hi = c } else { put_range(); lo = c; hi = c }
    next
}
/^  Repeat type / { flush_type(); print substr($0, 3); next }
/^    Repeat code / { rep = substr($0, 5); next }
/^      Value / { print "  " rep " value " $2; next }
END { flush_type() }
