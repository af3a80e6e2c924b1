// SPDX-License-Identifier: MIT
// The configuration check's notes. The loader tells what each line did;
// the mistakes that need the whole file (a pin given two keys, a key on an
// interrupt line, I2C's pins in use) are found once the file is read.
#include "confcheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "keymap.h"
#include "keynames.h"
#include "messages.h"

namespace {

constexpr int max_complaints = 64;  // a longer list is cut, its length still counted
constexpr int text_size = 200;      // a line of the file and the words around it
constexpr int max_noted = 256;      // stored lines compared with each other
constexpr int line_text_size = 128;
constexpr int i2c_sda = 2;  // GPIO 2 and 3 carry I2C bus 1
constexpr int i2c_scl = 3;

struct complaint {
    int line_no;
    char text[text_size];
};

struct noted_line {
    int line_no;
    bool definition;  // an expander definition, else a key line
    int xio;          // expander record, -1 for a GPIO key line
    int pin;          // GPIO pin (interrupt output of a definition), or expander pin
    int key;
    int row;  // the key name table's row the line named
    char text[line_text_size];
};

// A long-press or hotkey line, kept until the whole file is known.
struct noted_rule {
    int line_no;
    int kind;  // rule_kind
    int b;     // the button
    int key;
    int row;  // the key name table's row the line named, 0 for the hotkey itself
    char text[line_text_size];
};
constexpr int max_rules = 128;

bool collecting = false;
noted_rule rules[max_rules];
int rule_count = 0;
complaint complaints[max_complaints];
int complaint_count = 0;  // all of them, also those past the list's end
noted_line noted[max_noted];
int noted_count = 0;

// The line without its line end, into `out`.
void mend(const char *text, char *out, size_t size) {
    snprintf(out, size, "%s", text);
    out[strcspn(out, "\r\n")] = '\0';
}

// A complaint's text holds the file's line with its line end inside the words: one line it is.
void join(char *text) {
    char *to = text;
    for (const char *from = text; *from != '\0'; ++from)
        if (*from != '\n' && *from != '\r') *to++ = *from;
    *to = '\0';
}

complaint *next_complaint(int line_no) {
    const int n = complaint_count++;
    if (n >= max_complaints) return nullptr;
    complaints[n].line_no = line_no;
    return &complaints[n];
}

void add(int line_no, const char *format, va_list args) {
    complaint *c = next_complaint(line_no);
    if (c == nullptr) return;
    const int n = snprintf(c->text, sizeof c->text, "Line %d. ", line_no);
    vsnprintf(c->text + n, sizeof c->text - static_cast<size_t>(n), format, args);
    join(c->text);
}

[[gnu::format(printf, 2, 3)]] void complain_line(int line_no, const char *format, ...) {
    va_list args;
    va_start(args, format);
    add(line_no, format, args);
    va_end(args);
}

bool i2c_pin(int pin) { return pin == i2c_sda || pin == i2c_scl; }

// The first line before `n` that stored the same GPIO pin or expander pin, or null.
const noted_line *first_on_pin(int n) {
    const noted_line &l = noted[n];
    for (int i = 0; i < n; ++i)
        if (!noted[i].definition && noted[i].xio == l.xio && noted[i].pin == l.pin) return &noted[i];
    return nullptr;
}

// The first definition with the interrupt output on `pin`, or null.
const noted_line *definition_on(int pin) {
    for (int i = 0; i < noted_count; ++i)
        if (noted[i].definition && noted[i].pin == pin) return &noted[i];
    return nullptr;
}

void check_definition(int n) {
    const noted_line &l = noted[n];
    for (int i = 0; i < n; ++i) {
        if (noted[i].definition &&
            std::strncmp(xio_devs[noted[i].xio].name, xio_devs[l.xio].name, xio_name_size) == 0) {
            complain_line(l.line_no, "Expander name used twice, first on line %d (%s)", noted[i].line_no, l.text);
            break;
        }
    }
    if (i2c_pin(l.pin)) complain_line(l.line_no, "GPIO %d carries the expanders' I2C bus (%s)", l.pin, l.text);
}

void check_key_line(int n, bool expanders) {
    const noted_line &l = noted[n];
    const noted_line *first = first_on_pin(n);
    if (first != nullptr && first->key != l.key) {
        if (l.xio < 0) {
            complain_line(l.line_no, "GPIO %d used twice with different keys, first on line %d (%s)", l.pin,
                          first->line_no, l.text);
        } else {
            complain_line(l.line_no, "%s:%d used twice with different keys, first on line %d (%s)",
                          xio_devs[l.xio].name, l.pin, first->line_no, l.text);
        }
    }
    if (l.xio >= 0) return;
    const noted_line *def = definition_on(l.pin);
    if (def != nullptr)
        complain_line(l.line_no, "Key on the interrupt line of %s (%s)", xio_devs[def->xio].name, l.text);
    if (expanders && i2c_pin(l.pin))
        complain_line(l.line_no, "GPIO %d carries the expanders' I2C bus (%s)", l.pin, l.text);
}

// The first rule line before `n` of `kind` on the same button (any button for the hotkey), or null.
const noted_rule *earlier_rule(int n, int kind) {
    for (int i = 0; i < n; ++i)
        if (rules[i].kind == kind && (kind == rule_hotkey || rules[i].b == rules[n].b)) return &rules[i];
    return nullptr;
}

// Long presses and hotkey lines against the whole file: the button must type something of
// its own, one hotkey, and the hotkey gives itself no hotkey key.
void check_rules() {
    for (int n = 0; n < rule_count; ++n) {
        const noted_rule &r = rules[n];
        char name[button_name_size];
        button_name(r.b, name, sizeof name);
        if (button_keys(r.b) == nullptr) complain_line(r.line_no, "No key line for %s (%s)", name, r.text);
        const noted_rule *first = r.kind == rule_hot_key ? nullptr : earlier_rule(n, r.kind);
        if (first != nullptr && r.kind == rule_hotkey)
            complain_line(r.line_no, "Second hotkey, first on line %d (%s)", first->line_no, r.text);
        if (first != nullptr && r.kind == rule_long)
            complain_line(r.line_no, "%s given two long presses, first on line %d (%s)", name, first->line_no, r.text);
        if (r.kind == rule_hot_key && r.b == hotkey_button)
            complain_line(r.line_no, "Hotkey key for the hotkey itself (%s)", r.text);
    }
}

}  // namespace

void confcheck_start() {
    collecting = true;
    complaint_count = 0;
    noted_count = 0;
    rule_count = 0;
}

bool confcheck_on() { return collecting; }

void complain(int line_no, const char *format, const char *text) {
    if (!collecting) {
        out_printf(format, line_no, text);
        return;
    }
    complaint *c = next_complaint(line_no);
    if (c == nullptr) return;
    snprintf(c->text, sizeof c->text, format, line_no, text);
    join(c->text);
}

void check_complain(int line_no, const char *format, ...) {
    if (!collecting) return;
    va_list args;
    va_start(args, format);
    add(line_no, format, args);
    va_end(args);
}

void confcheck_note_key(int line_no, int xio, int pin, int row, const char *line) {
    if (!collecting || noted_count >= max_noted) return;
    noted_line &l = noted[noted_count++];
    l = {line_no, false, xio, pin, key_names[row].code, row, {}};
    mend(line, l.text, sizeof l.text);
}

void confcheck_note_expander(int line_no, int xio, int pin, const char *line) {
    if (!collecting || noted_count >= max_noted) return;
    noted_line &l = noted[noted_count++];
    l = {line_no, true, xio, pin, 0, 0, {}};
    mend(line, l.text, sizeof l.text);
}

const char *confcheck_key_name(int code) {
    for (int i = 0; i < noted_count; ++i)
        if (!noted[i].definition && noted[i].key == code) return key_names[noted[i].row].name;
    for (int i = 0; i < rule_count; ++i)
        if (rules[i].row != 0 && rules[i].key == code) return key_names[rules[i].row].name;
    return nullptr;
}

void confcheck_note_rule(int line_no, int kind, int b, int row, const char *line) {
    if (!collecting || rule_count >= max_rules) return;
    noted_rule &r = rules[rule_count++];
    r = {line_no, kind, b, row != 0 ? key_names[row].code : 0, row, {}};
    mend(line, r.text, sizeof r.text);
}

int confcheck_finish() {
    check_rules();
    const bool expanders = xio_count > 0;
    for (int n = 0; n < noted_count; ++n) {
        if (noted[n].definition) {
            check_definition(n);
        } else {
            check_key_line(n, expanders);
        }
    }
    // In line order; complaints about one line keep the order they were found in.
    const int kept = complaint_count < max_complaints ? complaint_count : max_complaints;
    for (int i = 1; i < kept; ++i) {
        const complaint c = complaints[i];
        int j = i;
        for (; j > 0 && complaints[j - 1].line_no > c.line_no; --j) complaints[j] = complaints[j - 1];
        complaints[j] = c;
    }
    for (int i = 0; i < kept; ++i) out_puts(complaints[i].text);
    if (complaint_count > kept) out_printf("... and %d more.\n", complaint_count - kept);
    collecting = false;
    return complaint_count;
}
