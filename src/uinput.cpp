// SPDX-License-Identifier: MIT
#include "uinput.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

int uinput_fd = -1;
struct input_event uinput_event;

namespace {

constexpr const char *uinput_path = "/dev/uinput";
constexpr const char *device_name = "uinput-sample";
constexpr unsigned short device_id = 1;  // vendor, product and version
constexpr int declared_keys = 256;       // key codes 0..255
constexpr unsigned destroy_delay_s = 2;

struct capability {
    unsigned long request;
    int bit;
};

// Requested in this order, before the key codes 0..255.
constexpr capability leading_caps[] = {
    {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REP}, {UI_SET_KEYBIT, BTN_LEFT},
    {UI_SET_EVBIT, EV_REL}, {UI_SET_RELBIT, REL_X}, {UI_SET_RELBIT, REL_Y},
};

// Close a descriptor that never became the device, keeping the errno that
// was reported.
int give_up(int fd, const char *what)
{
    perror(what);
    close(fd);
    return 1;
}

}  // namespace

int init_uinput()
{
    const int fd = open(uinput_path, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        perror(uinput_path);
        return 1;
    }
    for (const capability &cap : leading_caps)
        if (ioctl(fd, cap.request, cap.bit) < 0)
            return give_up(fd, "error: ioctl");
    for (int key = 0; key < declared_keys; ++key)
        if (ioctl(fd, UI_SET_KEYBIT, key) < 0)
            return give_up(fd, "error: ioctl");

    struct uinput_user_dev dev;
    std::memset(&dev, 0, sizeof dev);
    std::strncpy(dev.name, device_name, UINPUT_MAX_NAME_SIZE - 1);
    dev.id.bustype = BUS_USB;
    dev.id.vendor = device_id;
    dev.id.product = device_id;
    dev.id.version = device_id;
    if (write(fd, &dev, sizeof dev) < 0)
        return give_up(fd, "error: write");
    if (ioctl(fd, UI_DEV_CREATE) < 0)
        return give_up(fd, "error: ioctl");

    uinput_fd = fd;
    return 0;
}

int close_uinput()
{
    sleep(destroy_delay_s);
    if (ioctl(uinput_fd, UI_DEV_DESTROY) < 0) {
        perror("error: ioctl");
        return 1;
    }
    close(uinput_fd);
    return 0;
}

int sendKey(int key, int value)
{
    std::memset(&uinput_event, 0, sizeof uinput_event);
    struct timeval now;
    gettimeofday(&now, nullptr);
    uinput_event.input_event_sec = now.tv_sec;
    uinput_event.input_event_usec = now.tv_usec;
    uinput_event.type = EV_KEY;
    uinput_event.code = static_cast<__u16>(key);
    uinput_event.value = value;
    if (write(uinput_fd, &uinput_event, sizeof uinput_event) < 0) {
        perror("error: write");
        return 1;
    }
    sendSync();
    return 0;
}

int sendSync()
{
    // Keeps the time of the key event just written.
    uinput_event.type = EV_SYN;
    uinput_event.code = SYN_REPORT;
    uinput_event.value = 0;
    if (write(uinput_fd, &uinput_event, sizeof uinput_event) < 0) {
        perror("error: sendSync - write");
        return 1;
    }
    return 0;
}
