// SPDX-License-Identifier: MIT
// Key map store: per GPIO pin an ordered list of keys or expander links, per
// expander port a record with one key list for each of its eight pins.
#pragma once
#include <array>

struct key_event {
    int key;    // key code
    int value;  // 1 press, 0 release
};

struct key_node {
    int pin;         // GPIO pin, or expander pin 0..7 in an expander's list
    int key;         // key code; 0 in an expander node
    int xio;         // -1 in a key node, else index into xio_devs
    key_node *next;  // null in the last node
};

// Limits of the store; the loader never stores anything outside them.
constexpr int gpio_pin_count = 32;  // GPIO 0..31
constexpr int max_xio_devs = 8;     // expander records
constexpr int xio_pin_count = 8;    // expander pins 0..7
constexpr int xio_name_size = 32;   // bytes of xio_dev::name: names of up to 31 characters

enum xio_kind { xio_none = 0, xio_mcp23008 = 1, xio_mcp23017a = 2, xio_mcp23017b = 3 };

struct xio_dev {
    char name[xio_name_size];  // NUL-terminated, NUL-padded
    int kind;                  // xio_kind
    int address;               // I2C slave address
    int port_reg;              // the port's GPIO register in the split-bank layout
    int mask;                  // bit k: expander pin k has keys
    int previous;              // last decoded port value, masked
    key_node *cursor;          // walk cursor over keys[]
    key_node *keys[xio_pin_count];
};

extern key_node *gpio_keys[gpio_pin_count];
extern int gpio_list[gpio_pin_count];
extern int gpio_count;
extern xio_dev xio_devs[max_xio_devs];
extern int xio_count;
extern key_node *pin_cursor;
extern int last_pin;
extern int last_xio_pin;
extern key_event xio_last_key;
// Set by the watch (-w): a pin's change is shown through it instead of typed; xio is -1 for
// a GPIO pin, else the expander record whose pin `pin` changed. Null in the daemon.
extern void (*pin_watch)(int xio, int pin, int pressed);

// The debounce the configuration asks for: LATENCY LOW, LOCKOUT ms, CONFIRM us.
struct latency_choice {
    int low;         // 1: the eager debounce instead of three equal samples
    int lockout_ms;  // a pin's changes ignored after each commit
    int confirm_us;  // 0: commit at the first differing sample; else after a second one this much later
};
constexpr int default_lockout_ms = 8;
constexpr int default_confirm_us = 0;
extern latency_choice latency_config;

// Append a node {pin, key, xio} at the tail of the list whose head slot is `head`.
void add_key_node(key_node **head, int pin, int key, int xio);
// Number of configured GPIO pins.
int gpios_used();
// GPIO number at position i of the polling list (positions wrap at 32).
int gpio_pin(int i);
// 1 when the first node of the pin's list is an expander node, else 0.
int is_xio(int pin);
// kind, address and port register of expander record `index`.
void get_xio_info(int index, int *kind, int *address, int *port_reg);

// GPIO pin walk over one shared cursor.
void pin_cursor_reset();    // clear the cursor
int pin_has_next(int pin);  // 1 while a further node exists
int pin_next_key(int pin);  // step to the next node, return its key code
int pin_cursor_xio();       // expander index of the node under the cursor, or -1

// Key codes 0..0x2FF, the ones a device can declare; indexed by code.
constexpr int key_code_count = 0x300;
using key_code_set = std::array<bool, key_code_count>;
// The key codes that any GPIO or expander pin list holds (key nodes only).
key_code_set configured_keys();
// The key codes that long presses type.
key_code_set long_press_keys();

// What the configuration asks of a GPIO pin's pull resistor.
enum pin_pull { pull_as_is = 0, pull_up = 1, pull_down = 2, pull_none = 3 };
// Forget every pull and inversion the configuration asked for.
void pin_options_reset();
// Ask for `pull` on every polled GPIO pin that has no pull of its own.
void set_pull_all(int pull);
// Ask for `pull` on GPIO `pin` alone (0..31).
void set_gpio_pull(int pin, int pull);
// The pull to set on GPIO `pin`: its own, else the one for all, else pull_as_is; pull_as_is when not polled.
int gpio_pull(int pin);
// Mark GPIO `pin` (0..31) as a normally-closed button: pressed while it reads high.
void set_gpio_inverted(int pin);
// 1 when GPIO `pin` is marked normally closed, else 0.
int gpio_inverted(int pin);
// Mark pin `xpin` (0..7) of expander record `index` as normally closed.
void set_xio_inverted(int index, int xpin);
// Bit k set: pin k of expander record `index` is normally closed (its IPOL byte).
int xio_inverted(int index);

// Every button by one number: GPIO 0..31, then pin k of expander record i as 32 + 8i + k.
constexpr int button_count = gpio_pin_count + max_xio_devs * xio_pin_count;
constexpr int no_button = -1;
// The button number of GPIO `pin` (0..31).
constexpr int gpio_button(int pin) { return pin; }
// The button number of pin `xpin` (0..7) of expander record `index`.
constexpr int xio_button(int index, int xpin) { return gpio_pin_count + index * xio_pin_count + xpin; }

// A key typed instead of the button's own once it has been held `ms` milliseconds.
struct long_press {
    int key;  // 0: the button has none
    int ms;
};
// Long presses and the hotkey: what a button types besides its own keys.
extern long_press long_presses[button_count];
extern key_node *hot_keys[button_count];  // typed instead of its own while the hotkey is held
extern int hotkey_button;                 // the hotkey, or no_button
// 1 once any button has a long press, hotkey keys or is the hotkey; 0 leaves dispatch as it was.
extern int press_rules;
// Forget every long press, hotkey key and the hotkey.
void press_rules_reset();
// "GPIO 4" or "XIO1:3" for button `b`, into `out`.
constexpr int button_name_size = xio_name_size + 8;
void button_name(int b, char *out, int size);
// The keys button `b` types by itself (its key lines), or null.
const key_node *button_keys(int b);

// Expander pin walk over the record's own cursor, so that a port read nested in a GPIO pin
// walk leaves that walk where it was.
bool xio_has_next(const xio_dev &rec, int k);  // true while pin k's list has a further node
key_node *xio_next(xio_dev &rec, int k);       // step to pin k's next node and return it
// Copy the last event the decoder sent.
void get_xio_last_key(key_event *out);
