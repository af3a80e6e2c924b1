// SPDX-License-Identifier: MIT
// Configuration loader: fills the key map from ~/.morvex.conf or
// /etc/morvex.conf and sets every expander port up for interrupt-on-change.
#include "config.h"

#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confcheck.h"
#include "iic.h"
#include "keymap.h"
#include "keynames.h"
#include "messages.h"

namespace {

constexpr const char *system_conf = "/etc/morvex.conf";
constexpr const char *user_conf_name = "/.morvex.conf";

constexpr int line_size = 128;  // a longer line is read to its end and refused whole
static_assert(line_size == 128, "the message for a longer line says 127 characters");
constexpr int word_size = 32;  // every scanned word; the formats below say 31
static_assert(word_size == 32, "scan formats bound words to 31 characters");
// Every name a scan can keep fits a record whole, so records are told apart
// and found by the whole name.
static_assert(xio_name_size >= word_size, "expander names are kept whole");
// Pin numbers are scanned wide, so that a huge number is out of range on
// every platform instead of wrapping into it.
constexpr const char *first_scan = "%31s %lld";
constexpr const char *definition_scan = "%31s %lld/%i/%31s";
constexpr const char *xio_key_scan = "%31s %31[^:]:%lli";
constexpr const char *setting_scan = "%31s %31s";

// The eager debounce's bounds: a lock-out past a tenth of a second loses
// taps, a confirm past 2 ms loses the mode's point.
constexpr long max_lockout_ms = 100;
constexpr long max_confirm_us = 2000;

// A long press shorter than a firm tap types it by mistake; past half a minute nobody holds on.
constexpr int min_long_ms = 200;
constexpr int max_long_ms = 30000;

// Register set-up of one port.
constexpr int iocon_poweron_reg = 0x0A;  // IOCON of an MCP23017 before BANK is set
constexpr uint8_t iocon_value = 0x84;    // BANK and open-drain interrupt output
constexpr int port_a_base = 0x00;
constexpr int port_b_base = 0x10;
constexpr int setup_length = 7;
constexpr int ipol_offset = 1;
constexpr int gpinten_offset = 2;
constexpr uint8_t setup_block[setup_length] = {0xFF, 0x00, 0x00, 0x00, 0x00, iocon_value, 0xFF};

constexpr int mcp_port_reg = 0x09;    // GPIO of port A or of the MCP23008
constexpr int mcp_port_b_reg = 0x19;  // GPIOB in the split-bank layout
constexpr uint8_t all_released = 0xFF;

// Per-user path; any HOME that the system can open fits.
char user_path[PATH_MAX];

// The file as read, one byte over the bound: a longer one is not taken.
char whole_file[max_config_bytes + 1];

bool gpio_in_range(long long pin) { return pin >= 0 && pin < gpio_pin_count; }
bool xio_pin_in_range(long long pin) { return pin >= 0 && pin < xio_pin_count; }

void bad_entry(int line_no, const char *line) { complain(line_no, "Line %d. Bad entry (%s)\n", line); }

// Length of the line's first word, leading white space skipped.
size_t first_word_length(const char *line) {
    while (*line != '\0' && std::isspace(static_cast<unsigned char>(*line)) != 0) ++line;
    size_t n = 0;
    while (line[n] != '\0' && std::isspace(static_cast<unsigned char>(line[n])) == 0) ++n;
    return n;
}

void set_kind(xio_dev &rec, const char *type) {
    if (std::strncmp(type, "MCP23008", 8) == 0) {
        rec.kind = xio_mcp23008;
        rec.port_reg = mcp_port_reg;
    } else if (std::strncmp(type, "MCP23017A", 9) == 0) {
        rec.kind = xio_mcp23017a;
        rec.port_reg = mcp_port_reg;
    } else if (std::strncmp(type, "MCP23017B", 9) == 0) {
        rec.kind = xio_mcp23017b;
        rec.port_reg = mcp_port_b_reg;
    } else {
        rec.kind = xio_none;
        rec.port_reg = 0;
    }
}

void define_expander(const char *line, int line_no) {
    char name[word_size];
    long long pin = 0;
    int address = 0;
    // Cleared for every line, so that a definition without a type word is
    // of no known kind rather than of an earlier line's kind.
    char type[word_size] = "";
    if (sscanf(line, definition_scan, name, &pin, &address, type) < 3) {
        check_complain(line_no, "Bad expander definition (%s)", line);
        return;
    }
    if (gpio_in_range(pin) && xio_count >= max_xio_devs && confcheck_on()) {
        check_complain(line_no, "More than %d expanders (%s)", max_xio_devs, line);
        return;
    }
    if (!gpio_in_range(pin) || xio_count >= max_xio_devs) {
        bad_entry(line_no, line);
        return;
    }
    xio_dev &rec = xio_devs[xio_count];
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.name, name, std::strlen(name));
    rec.address = address;
    rec.previous = all_released;
    set_kind(rec, type);
    if (rec.kind == xio_none) check_complain(line_no, "Unknown chip type (%s)", line);
    add_key_node(&gpio_keys[pin], static_cast<int>(pin), 0, xio_count);
    confcheck_note_expander(line_no, xio_count, static_cast<int>(pin), line);
    ++xio_count;
}

void gpio_line(const char *line, int line_no, const char *word, long long number) {
    const int row = find_key(word);
    if (row != 0) {
        if (!gpio_in_range(number)) {
            bad_entry(line_no, line);
            return;
        }
        add_key_node(&gpio_keys[number], static_cast<int>(number), key_names[row].code, -1);
        confcheck_note_key(line_no, -1, static_cast<int>(number), row, line);
    } else if (std::strncmp(line, "XIO", 3) == 0) {
        define_expander(line, line_no);
    } else {
        complain(line_no, "Line %d. Unknown entry (%s)\n", line);
    }
}

// The record defined under `name`, or -1.
int find_expander(const char *name) {
    for (int i = 0; i < xio_count; ++i) {
        // Stored names always end within the field, so this is an exact match.
        if (std::strncmp(xio_devs[i].name, name, xio_name_size) == 0) return i;
    }
    return -1;
}

void xio_key_line(const char *line, int line_no) {
    char key[word_size];
    char xname[word_size];
    long long xpin = 0;
    if (sscanf(line, xio_key_scan, key, xname, &xpin) < 3) {
        bad_entry(line_no, line);
        return;
    }
    const int found = find_expander(xname);
    if (found < 0) {
        complain(line_no, "Line %d. No such expander: %s\n", xname);
        return;
    }
    const int row = find_key(key);
    if (row == 0) {
        check_complain(line_no, "Unknown key (%s)", line);
        return;
    }
    if (!xio_pin_in_range(xpin)) {
        bad_entry(line_no, line);
        return;
    }
    add_key_node(&xio_devs[found].keys[xpin], static_cast<int>(xpin), key_names[row].code, -1);
    confcheck_note_key(line_no, found, static_cast<int>(xpin), row, line);
}

// A whole word as a number of `base` within [0, limit); false for anything else.
bool whole_number(const char *word, int base, int limit, int &out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(word, &end, base);
    if (end == word || *end != '\0' || errno != 0 || v < 0 || v >= limit) return false;
    out = static_cast<int>(v);
    return true;
}

int pull_by_name(const char *word) {
    if (std::strcmp(word, "UP") == 0) return pull_up;
    if (std::strcmp(word, "DOWN") == 0) return pull_down;
    if (std::strcmp(word, "NONE") == 0) return pull_none;
    return pull_as_is;
}

// The words of a pin option line after its first, up to a comment, in `copy`.
struct option_words {
    char copy[line_size];
    char *word[line_size / 2];
    int count;
};

void split_words(const char *line, option_words &w) {
    std::snprintf(w.copy, sizeof w.copy, "%s", line);
    w.count = 0;
    char *save = nullptr;
    char *t = strtok_r(w.copy, " \t\r\n", &save);  // the option's own name
    for (t = strtok_r(nullptr, " \t\r\n", &save); t != nullptr && t[0] != '#'; t = strtok_r(nullptr, " \t\r\n", &save))
        w.word[w.count++] = t;
}

// PULL UP|DOWN|NONE [GPIO...]: without pins, every polled pin and interrupt line.
void pull_line(const char *line, int line_no) {
    option_words w;
    split_words(line, w);
    const int pull = w.count > 0 ? pull_by_name(w.word[0]) : pull_as_is;
    int pins[line_size / 2];
    bool ok = pull != pull_as_is;
    for (int i = 1; ok && i < w.count; ++i) ok = whole_number(w.word[i], 10, gpio_pin_count, pins[i]);
    if (!ok) {
        bad_entry(line_no, line);
        return;
    }
    if (w.count == 1) set_pull_all(pull);
    for (int i = 1; i < w.count; ++i) set_gpio_pull(pins[i], pull);
}

// INVERT GPIO... | NAME:PIN...: normally-closed buttons, pressed while their pin reads high.
void invert_line(const char *line, int line_no) {
    option_words w;
    split_words(line, w);
    int pins[line_size / 2];
    int xio[line_size / 2];
    bool ok = w.count > 0;
    for (int i = 0; ok && i < w.count; ++i) {
        xio[i] = -1;
        char *colon = std::strchr(w.word[i], ':');
        if (colon == nullptr) {
            ok = whole_number(w.word[i], 10, gpio_pin_count, pins[i]);
            continue;
        }
        *colon = '\0';
        xio[i] = find_expander(w.word[i]);
        if (xio[i] < 0) {
            complain(line_no, "Line %d. No such expander: %s\n", w.word[i]);
            return;
        }
        ok = whole_number(colon + 1, 0, xio_pin_count, pins[i]);
    }
    if (!ok) {
        bad_entry(line_no, line);
        return;
    }
    for (int i = 0; i < w.count; ++i) {
        if (xio[i] < 0) {
            set_gpio_inverted(pins[i]);
        } else {
            set_xio_inverted(xio[i], pins[i]);
        }
    }
}

// A button as key lines name it: a GPIO number, or NAME:PIN of an expander defined
// above; no_button once the line is reported.
int button_word(char *word, const char *line, int line_no) {
    char *colon = std::strchr(word, ':');
    int pin = 0;
    if (colon == nullptr) {
        if (whole_number(word, 10, gpio_pin_count, pin)) return gpio_button(pin);
        bad_entry(line_no, line);
        return no_button;
    }
    *colon = '\0';
    const int xio = find_expander(word);
    if (xio < 0) {
        complain(line_no, "Line %d. No such expander: %s\n", word);
        return no_button;
    }
    if (whole_number(colon + 1, 0, xio_pin_count, pin)) return xio_button(xio, pin);
    bad_entry(line_no, line);
    return no_button;
}

// The row of a key name word, or 0 once the line is reported.
int key_word(const char *word, const char *line, int line_no) {
    const int row = find_key(word);
    if (row == 0) bad_entry(line_no, line);
    return row;
}

// LONG KEY BUTTON MS: held MS milliseconds, the button types KEY instead of its own keys.
void long_line(const char *line, int line_no) {
    option_words w;
    split_words(line, w);
    if (w.count != 3) {
        bad_entry(line_no, line);
        return;
    }
    const int row = key_word(w.word[0], line, line_no);
    if (row == 0) return;
    const int b = button_word(w.word[1], line, line_no);
    if (b == no_button) return;
    int ms = 0;
    if (!whole_number(w.word[2], 10, INT_MAX, ms)) {
        bad_entry(line_no, line);
        return;
    }
    if (ms < min_long_ms || ms > max_long_ms) {
        if (confcheck_on())
            check_complain(line_no, "Long press not within %d to %d ms (%s)", min_long_ms, max_long_ms, line);
        else
            bad_entry(line_no, line);
        return;
    }
    confcheck_note_rule(line_no, rule_long, b, row, line);
    if (long_presses[b].key != 0) return;  // the first line for a button stands
    long_presses[b] = {key_names[row].code, ms};
    press_rules = 1;
}

// HOTKEY BUTTON: the hotkey. HOTKEY KEY BUTTON: the button types KEY while the hotkey is held.
void hotkey_line(const char *line, int line_no) {
    option_words w;
    split_words(line, w);
    if (w.count != 1 && w.count != 2) {
        bad_entry(line_no, line);
        return;
    }
    int row = 0;
    if (w.count == 2 && (row = key_word(w.word[0], line, line_no)) == 0) return;
    const int b = button_word(w.word[w.count - 1], line, line_no);
    if (b == no_button) return;
    press_rules = 1;
    if (w.count == 1) {
        confcheck_note_rule(line_no, rule_hotkey, b, 0, line);
        if (hotkey_button == no_button) hotkey_button = b;  // the first line stands
        return;
    }
    confcheck_note_rule(line_no, rule_hot_key, b, row, line);
    add_key_node(&hot_keys[b], b, key_names[row].code, -1);
}

// The pin option lines; false for any other first word.
bool option_line(const char *word, const char *line, int line_no) {
    if (std::strcmp(word, "PULL") == 0) {
        pull_line(line, line_no);
    } else if (std::strcmp(word, "INVERT") == 0) {
        invert_line(line, line_no);
    } else if (std::strcmp(word, "LONG") == 0) {
        long_line(line, line_no);
    } else if (std::strcmp(word, "HOTKEY") == 0) {
        hotkey_line(line, line_no);
    } else {
        return false;
    }
    return true;
}

// LATENCY LOW, LOCKOUT ms and CONFIRM us choose the debounce; false for any other line.
bool latency_line(const char *line, int line_no) {
    char word[word_size];
    char value[word_size] = "";
    if (sscanf(line, setting_scan, word, value) < 1) return false;
    const bool lockout = std::strcmp(word, "LOCKOUT") == 0;
    const bool confirm = std::strcmp(word, "CONFIRM") == 0;
    if (std::strcmp(word, "LATENCY") == 0) {
        if (std::strcmp(value, "LOW") == 0)
            latency_config.low = 1;
        else
            bad_entry(line_no, line);
        return true;
    }
    if (!lockout && !confirm) return false;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    const long most = lockout ? max_lockout_ms : max_confirm_us;
    if (value[0] == '\0' || *end != '\0' || errno != 0 || n < (lockout ? 1 : 0) || n > most) {
        bad_entry(line_no, line);
        return true;
    }
    if (lockout)
        latency_config.lockout_ms = static_cast<int>(n);
    else
        latency_config.confirm_us = static_cast<int>(n);
    return true;
}

void handle_line(const char *line, int line_no) {
    if (std::strlen(line) < 2 || line[0] == '#') return;
    // A word longer than the scan buffers would be split into two fields.
    if (first_word_length(line) >= word_size) {
        bad_entry(line_no, line);
        return;
    }
    if (latency_line(line, line_no)) return;
    char word[word_size];
    long long number = 0;
    const int fields = sscanf(line, first_scan, word, &number);
    if (fields >= 1 && option_line(word, line, line_no)) return;
    if (fields == 2) {
        gpio_line(line, line_no, word, number);
    } else if (fields == 1) {
        xio_key_line(line, line_no);
    } else {
        complain(line_no, "Line %d. Too few arguments (%s)\n", line);
    }
}

// The next line of `fp` into `line`, a "\r\n" end read as "\n"; false at the file's end. A line
// longer than the buffer is read to its end all the same, `line` holding its start, and
// `whole` is false: no part of it is ever taken as a line of its own.
bool read_line(FILE *fp, char (&line)[line_size], bool &whole) {
    constexpr int last = line_size - 1;
    line[last] = '\n';  // stays unless the line fills the buffer
    if (std::fgets(line, sizeof line, fp) == nullptr) return false;
    whole = true;
    if (line[last] == '\0' && line[last - 1] != '\n') {
        // Full and no line end yet: what follows up to the line end is the rest of this
        // line, a '\r' just before it the line end's own.
        int c = std::fgetc(fp);
        if (c == '\r') c = std::fgetc(fp);
        if (c != '\n' && c != EOF) whole = false;
        while (c != '\n' && c != EOF) c = std::fgetc(fp);
        if (whole && line[last - 1] == '\r') line[last - 1] = '\0';
    }
    const size_t n = std::strlen(line);
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line[n - 2] = '\n';
        line[n - 1] = '\0';
    }
    return true;
}

// Opens the per-user file, else the system file; reports both failures.
FILE *open_config(const char **path) {
    const char *home = getenv("HOME");
    int user_err = 0;
    bool user_too_long = false;
    if (home != nullptr) {
        const int n = snprintf(user_path, sizeof user_path, "%s%s", home, user_conf_name);
        if (n >= 0 && static_cast<size_t>(n) < sizeof user_path) {
            FILE *fp = fopen(user_path, "r");
            if (fp != nullptr) {
                *path = user_path;
                return fp;
            }
            user_err = errno;
        } else {
            user_too_long = true;
            user_err = ENAMETOOLONG;
        }
    }
    FILE *fp = fopen(system_conf, "r");
    if (fp != nullptr) {
        *path = system_conf;
        return fp;
    }
    const int system_err = errno;
    if (home != nullptr) {
        if (user_too_long) {
            // The path does not fit any buffer the system accepts; name it whole.
            err_printf("%s%s: %s\n", home, user_conf_name, strerror(user_err));
        } else {
            errno = user_err;
            err_perror(user_path);
        }
    }
    errno = system_err;
    err_perror(system_conf);
    return nullptr;
}

// Read `fp` to its end and close it; a stream over what it held, or null (reported) when the
// read failed (a directory, an I/O error) or the file is longer than any key map. A key map
// read in part would be taken for a whole one, and /dev/zero never ends.
FILE *read_whole(FILE *fp, const char *path) {
    const size_t n = fread(whole_file, 1, sizeof whole_file, fp);
    const int err = errno;
    const bool failed = ferror(fp) != 0;
    fclose(fp);
    if (failed) {
        errno = err;
        err_perror(path);
        return nullptr;
    }
    if (n > static_cast<size_t>(max_config_bytes)) {
        err_printf("%s: larger than %ld KiB, too large for a key map\n", path, max_config_bytes / 1024);
        return nullptr;
    }
    FILE *whole = fmemopen(whole_file, n, "r");
    if (whole == nullptr) err_perror(path);
    return whole;
}

void build_polling_list() {
    gpio_count = 0;
    for (int pin = 0; pin < gpio_pin_count; ++pin) {
        if (gpio_keys[pin] != nullptr) gpio_list[gpio_count++] = pin;
    }
}

// Each record's mask: the expander pins that carry keys.
void build_masks() {
    for (int i = 0; i < xio_count; ++i) {
        xio_dev &rec = xio_devs[i];
        for (int k = 0; k < xio_pin_count; ++k) {
            if (rec.keys[k] != nullptr) rec.mask |= 1 << k;
        }
    }
}

void setup_expander(int index) {
    xio_dev &rec = xio_devs[index];
    const uint8_t iocon = iocon_value;
    if (iic_write(rec.address, iocon_poweron_reg, &iocon, 1) < 0) err_perror("iic init write 1\n");
    const uint8_t latch = 0x00;
    if (iic_write(rec.address, iocon_poweron_reg, &latch, 1) < 0) err_perror("iic init write 2\n");

    uint8_t block[setup_length];
    std::memcpy(block, setup_block, sizeof block);
    block[ipol_offset] = static_cast<uint8_t>(xio_inverted(index));
    block[gpinten_offset] = static_cast<uint8_t>(rec.mask & 0xFF);
    switch (rec.kind) {
    case xio_mcp23008:
        iic_write(rec.address, port_a_base, block, setup_length);
        out_printf("Configuring MCP23008\n");
        break;
    case xio_mcp23017a:
        iic_write(rec.address, port_a_base, block, setup_length);
        out_printf("Configuring MCP23017 port A\n");
        break;
    case xio_mcp23017b:
        iic_write(rec.address, port_b_base, block, setup_length);
        out_printf("Configuring MCP23017 port B\n");
        break;
    default:
        break;
    }
    iic_dump(rec.address, rec.port_reg & port_b_base);
}

}  // namespace

bool load_config(const char *file) {
    // The map starts empty; nothing of it survives from before.
    for (auto &head : gpio_keys) head = nullptr;
    std::memset(xio_devs, 0, sizeof xio_devs);
    xio_count = 0;
    latency_config = {0, default_lockout_ms, default_confirm_us};
    pin_options_reset();
    press_rules_reset();

    const char *path = file;
    FILE *fp = nullptr;
    if (file == nullptr) {
        fp = open_config(&path);
    } else if ((fp = fopen(file, "r")) == nullptr) {
        err_perror(file);
    }
    if (fp != nullptr) fp = read_whole(fp, path);
    if (fp != nullptr) {
        out_printf("Config file is %s\n", path);
        char line[line_size];
        int line_no = 0;
        bool whole = true;
        while (read_line(fp, line, whole)) {
            ++line_no;
            if (whole) {
                handle_line(line, line_no);
            } else if (line[0] != '#') {   // a comment may run on as long as it likes
                constexpr int shown = 32;  // enough to tell the line; the line fills the buffer
                static_assert(shown < line_size, "the start shown lies in the buffer");
                char start[shown + 1];
                std::memcpy(start, line, shown);
                start[shown] = '\0';
                complain(line_no, "Line %d. Longer than 127 characters (%s...)\n", start);
            }
        }
        fclose(fp);
    }

    build_polling_list();
    build_masks();
    return fp != nullptr;
}

int init_config() {
    init_config_file(nullptr);
    return 0;
}

int init_config_file(const char *file) {
    const bool loaded = load_config(file);
    for (int i = 0; i < xio_count; ++i) setup_expander(i);

    out_printf("Polling %d GPIO pin(s).\n", gpio_count);
    out_printf("Found %d I/O expander(s).\n", xio_count);
    out_printf("Ready.\n");
    return loaded ? 0 : -1;
}
