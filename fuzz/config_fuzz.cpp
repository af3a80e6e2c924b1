// SPDX-License-Identifier: MIT
// libFuzzer target for the configuration loader: any file contents must load
// without a crash, an overrun or an entry outside the key map's limits.
//
// Each input becomes $HOME/.morvex.conf in a private directory; the bus
// descriptor is closed (-1), so the expander set-up writes fail harmlessly.
// After init_config the store is checked and emptied again, so that runs do
// not build on each other; then the check (-t) loads the same file and must
// leave the same store.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "confcheck.h"
#include "config.h"
#include "dispatch.h"
#include "iic.h"
#include "keymap.h"

namespace {

std::string conf_path;
std::string home_dir;

void remove_home() {
    unlink(conf_path.c_str());
    rmdir(home_dir.c_str());
}

[[noreturn]] void broken(const char *what, int a = 0, int b = 0) {
    std::fprintf(stderr, "store invariant broken: %s (%d, %d)\n", what, a, b);
    std::abort();
}

// Nodes of one list; a list longer than the input has lines is a loop.
int check_list(const key_node *n, int pin, bool expander_pin, size_t max_nodes) {
    int count = 0;
    for (; n != nullptr; n = n->next) {
        if (static_cast<size_t>(++count) > max_nodes) broken("list longer than the file", pin);
        if (n->pin != pin) broken("node under the wrong pin", n->pin, pin);
        if (n->xio < 0) {
            if (n->xio != -1) broken("key node xio", n->xio);
            if (n->key < 0 || n->key > max_key_code) broken("key code", n->key, pin);
        } else {
            if (expander_pin) broken("expander node on an expander pin", pin, n->xio);
            if (n->xio >= xio_count) broken("expander index", n->xio, xio_count);
            if (n->key != 0) broken("expander node with a key", n->key);
        }
    }
    return count;
}

// The whole name of the definition: "XIO" and no white space, ended within
// the field and padded with NULs, so that key lines can match it whole.
void check_name(const xio_dev &rec, int x) {
    const size_t len = strnlen(rec.name, sizeof rec.name);
    if (len == sizeof rec.name) broken("expander name not ended within its field", x);
    if (std::strncmp(rec.name, "XIO", 3) != 0) broken("expander name without XIO", x);
    for (size_t i = 0; i < len; ++i) {
        if (std::isspace(static_cast<unsigned char>(rec.name[i])) != 0) broken("white space in an expander name", x);
    }
    for (size_t i = len; i < sizeof rec.name; ++i) {
        if (rec.name[i] != '\0') broken("expander name not NUL-padded", x, static_cast<int>(i));
    }
}

void check_store(size_t max_nodes) {
    if (gpio_count < 0 || gpio_count > gpio_pin_count) broken("gpio_count", gpio_count);
    if (xio_count < 0 || xio_count > max_xio_devs) broken("xio_count", xio_count);
    int used = 0;
    for (int pin = 0; pin < gpio_pin_count; ++pin) {
        if (check_list(gpio_keys[pin], pin, false, max_nodes) > 0) ++used;
    }
    if (used != gpio_count) broken("pins with keys vs gpio_count", used, gpio_count);
    for (int i = 0; i < gpio_pin_count; ++i) {
        const int pin = gpio_list[i];
        if (i >= gpio_count) {
            if (pin != 0) broken("gpio_list slot past the count", i, pin);
            continue;
        }
        if (pin < 0 || pin >= gpio_pin_count) broken("gpio_list entry", i, pin);
        if (gpio_keys[pin] == nullptr) broken("polled pin without keys", pin);
        if (i > 0 && gpio_list[i - 1] >= pin) broken("gpio_list not ascending", i, pin);
    }
    for (int x = 0; x < xio_count; ++x) {
        const xio_dev &rec = xio_devs[x];
        if (rec.kind < xio_none || rec.kind > xio_mcp23017b) broken("expander kind", x, rec.kind);
        check_name(rec, x);
        int mask = 0;
        for (int k = 0; k < xio_pin_count; ++k) {
            if (check_list(rec.keys[k], k, true, max_nodes) > 0) mask |= 1 << k;
        }
        if (rec.mask != mask) broken("expander mask", rec.mask, mask);
    }
}

void free_list(key_node *&head) {
    while (head != nullptr) {
        key_node *next = head->next;
        std::free(head);
        head = next;
    }
}

void reset_store() {
    for (key_node *&head : gpio_keys) free_list(head);
    for (xio_dev &rec : xio_devs) {
        for (key_node *&head : rec.keys) free_list(head);
    }
    for (key_node *&head : hot_keys) free_list(head);
    press_rules_reset();
    std::memset(gpio_list, 0, sizeof gpio_list);
    std::memset(xio_devs, 0, sizeof xio_devs);
    gpio_count = 0;
    xio_count = 0;
    pin_cursor = nullptr;
    last_pin = -1;
    last_xio_pin = -1;
    xio_last_key = {0, 0};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    char dir[] = "/tmp/morvex-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    home_dir = dir;
    conf_path = home_dir + "/.morvex.conf";
    setenv("HOME", dir, 1);
    std::atexit(remove_home);

    // The loader prints a line for most inputs: keep the target quiet by
    // default (libFuzzer keeps its own and the sanitizers' reports), unless
    // the command line chooses otherwise.
    static std::vector<char *> args(*argv, *argv + *argc);
    bool chosen = false;
    for (char *a : args) chosen = chosen || std::strncmp(a, "-close_fd_mask=", 15) == 0;
    if (!chosen) {
        static char quiet[] = "-close_fd_mask=3";
        args.insert(args.begin() + 1, quiet);
        args.push_back(nullptr);
        *argc = static_cast<int>(args.size()) - 1;
        *argv = args.data();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = open(conf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        std::perror(conf_path.c_str());
        std::abort();
    }
    iic_fd = -1;
    init_config();
    // Every line adds at most one node; pieces of long lines count as lines.
    check_store(size + 1);
    const int daemon_pins = gpio_count;
    const int daemon_expanders = xio_count;
    reset_store();

    confcheck_start();
    load_config(conf_path.c_str());
    if (confcheck_finish() < 0) broken("negative complaint count");
    check_store(size + 1);
    if (gpio_count != daemon_pins) broken("the check polls other pins", gpio_count, daemon_pins);
    if (xio_count != daemon_expanders) broken("the check defines other expanders", xio_count, daemon_expanders);
    reset_store();
    return 0;
}
