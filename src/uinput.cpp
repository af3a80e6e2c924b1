// SPDX-License-Identifier: MIT
#include "uinput.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "keymap.h"
#include "messages.h"

int uinput_fd = -1;
int gamepad_fd = -1;
int power_fd = -1;
struct input_event uinput_event;

namespace {

constexpr const char *uinput_path = "/dev/uinput";
constexpr const char *keyboard_name = "uinput-sample";
constexpr const char *gamepad_name = "uinput-sample gamepad";
constexpr const char *power_name = "uinput-sample power";
constexpr unsigned short device_id = 1;        // vendor, version, the keyboard's product
constexpr unsigned short gamepad_product = 2;  // tells the gamepad from the keyboard
constexpr unsigned short power_product = 3;
constexpr int always_declared_keys = 256;  // key codes 0..255
constexpr unsigned destroy_delay_s = 2;

struct capability {
    unsigned long request;
    int bit;
};

// Requested in this order, before the key codes.
constexpr capability keyboard_caps[] = {
    {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REP}, {UI_SET_KEYBIT, BTN_LEFT},
    {UI_SET_EVBIT, EV_REL}, {UI_SET_RELBIT, REL_X}, {UI_SET_RELBIT, REL_Y},
};
// No EV_REP: a held button stays one press, as on a real pad; and a power button held to
// its long press reaches logind as one press, not as the kernel's repeats of it.
constexpr capability gamepad_caps[] = {{UI_SET_EVBIT, EV_KEY}};
constexpr capability power_caps[] = {{UI_SET_EVBIT, EV_KEY}};

// What the error printer is given when a step of one device's set-up fails.
struct failure_texts {
    const char *open;
    const char *ioctl;
    const char *write;
};
constexpr failure_texts keyboard_texts = {uinput_path, "error: ioctl", "error: write"};
constexpr failure_texts gamepad_texts = {"/dev/uinput (gamepad)", "error: ioctl (gamepad)", "error: write (gamepad)"};
constexpr failure_texts power_texts = {"/dev/uinput (power)", "error: ioctl (power)", "error: write (power)"};

struct device_plan {
    const char *name;
    unsigned short product;
    const capability *caps;
    std::size_t cap_count;
    const failure_texts &texts;
};

// The sync goes where the key event before it went.
enum device_kind { to_keyboard, to_gamepad, to_power };
device_kind event_device = to_keyboard;

int event_fd() {
    if (event_device == to_gamepad) return gamepad_fd;
    return event_device == to_power ? power_fd : uinput_fd;
}

// The device that declares `code`: the gamepad's and power buttons' own, else the keyboard.
device_kind device_for(int code) {
    if (gamepad_fd >= 0 && is_gamepad_button(code)) return to_gamepad;
    if (power_fd >= 0 && is_system_key(code)) return to_power;
    return to_keyboard;
}

// Close a descriptor that never became the device, keeping the errno that
// was reported.
int give_up(int fd, const char *what) {
    err_perror(what);
    close(fd);
    return -1;
}

// Open, declare the capabilities and then `keys` in ascending order,
// describe and create one device; its descriptor, or -1 once reported.
int create_device(const device_plan &plan, const key_code_set &keys) {
    const int fd = open(uinput_path, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        err_perror(plan.texts.open);
        return -1;
    }
    for (std::size_t i = 0; i < plan.cap_count; ++i)
        if (ioctl(fd, plan.caps[i].request, plan.caps[i].bit) < 0) return give_up(fd, plan.texts.ioctl);
    for (int key = 0; key < key_code_count; ++key)
        if (keys[key] && ioctl(fd, UI_SET_KEYBIT, key) < 0) return give_up(fd, plan.texts.ioctl);

    struct uinput_user_dev dev;
    std::memset(&dev, 0, sizeof dev);
    std::strncpy(dev.name, plan.name, UINPUT_MAX_NAME_SIZE - 1);
    dev.id.bustype = BUS_USB;
    dev.id.vendor = device_id;
    dev.id.product = plan.product;
    dev.id.version = device_id;
    if (write(fd, &dev, sizeof dev) < 0) return give_up(fd, plan.texts.write);
    if (ioctl(fd, UI_DEV_CREATE) < 0) return give_up(fd, plan.texts.ioctl);
    return fd;
}

// Remove one device; 0, or 1 once reported with the descriptor left open.
int destroy_device(int fd, const char *what) {
    if (ioctl(fd, UI_DEV_DESTROY) < 0) {
        err_perror(what);
        return 1;
    }
    close(fd);
    return 0;
}

}  // namespace

bool is_system_key(int code) {
    return code == KEY_POWER || code == KEY_POWER2 || code == KEY_SLEEP || code == KEY_SUSPEND || code == KEY_RESTART;
}

bool is_gamepad_button(int code) {
    return (code >= BTN_JOYSTICK && code <= BTN_THUMBR) || (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT);
}

int init_uinput(const key_code_set &configured, const key_code_set &long_keys) {
    key_code_set keyboard_keys{};
    key_code_set gamepad_keys{};
    key_code_set power_keys{};
    bool has_gamepad = false;
    bool has_power = false;
    for (int key = 0; key < key_code_count; ++key) {
        // A key map without long presses keeps every key on the keyboard, as it always did.
        if (configured[key] && is_system_key(key)) power_keys[key] = true;
        if (long_keys[key] && is_system_key(key)) has_power = true;
        if (key < always_declared_keys) {
            keyboard_keys[key] = true;
        } else if (configured[key] && is_gamepad_button(key)) {
            gamepad_keys[key] = true;
            has_gamepad = true;
        } else if (configured[key] && key != BTN_LEFT) {  // BTN_LEFT is declared first
            keyboard_keys[key] = true;
        }
    }

    const device_plan keyboard = {keyboard_name, device_id, keyboard_caps,
                                  sizeof keyboard_caps / sizeof keyboard_caps[0], keyboard_texts};
    const int fd = create_device(keyboard, keyboard_keys);
    if (fd < 0) return 1;
    uinput_fd = fd;

    if (has_gamepad) {
        const device_plan gamepad = {gamepad_name, gamepad_product, gamepad_caps,
                                     sizeof gamepad_caps / sizeof gamepad_caps[0], gamepad_texts};
        // Without it the keyboard still types every other key.
        gamepad_fd = create_device(gamepad, gamepad_keys);
    }
    if (has_power) {
        const device_plan power = {power_name, power_product, power_caps, sizeof power_caps / sizeof power_caps[0],
                                   power_texts};
        // Without it the keyboard types them, with its repeat.
        power_fd = create_device(power, power_keys);
    }
    return 0;
}

int close_uinput() {
    sleep(destroy_delay_s);
    int result = destroy_device(uinput_fd, keyboard_texts.ioctl);
    if (gamepad_fd >= 0 && destroy_device(gamepad_fd, gamepad_texts.ioctl) != 0) result = 1;
    if (power_fd >= 0 && destroy_device(power_fd, power_texts.ioctl) != 0) result = 1;
    return result;
}

int sendKey(int key, int value) {
    std::memset(&uinput_event, 0, sizeof uinput_event);
    struct timeval now;
    gettimeofday(&now, nullptr);
    uinput_event.input_event_sec = now.tv_sec;
    uinput_event.input_event_usec = now.tv_usec;
    uinput_event.type = EV_KEY;
    uinput_event.code = static_cast<__u16>(key);
    uinput_event.value = value;
    // Without a gamepad its buttons go to the keyboard, which drops them.
    event_device = device_for(uinput_event.code);
    if (write(event_fd(), &uinput_event, sizeof uinput_event) < 0) {
        err_perror("error: write");
        return 1;
    }
    sendSync();
    return 0;
}

int sendSync() {
    // Keeps the time of the key event just written.
    uinput_event.type = EV_SYN;
    uinput_event.code = SYN_REPORT;
    uinput_event.value = 0;
    if (write(event_fd(), &uinput_event, sizeof uinput_event) < 0) {
        err_perror("error: sendSync - write");
        return 1;
    }
    return 0;
}
