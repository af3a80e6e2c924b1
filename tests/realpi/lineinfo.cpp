// SPDX-License-Identifier: MIT
// lineinfo DEVICE LINE...: what the kernel holds of lines of a GPIO chip
// (GPIO_V2_GET_LINEINFO_IOCTL), one line each: "17 morvex input bias-pull-up"
// (the consumer, or "unused", then the direction and bias flags set).
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: lineinfo DEVICE LINE...\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    const struct {
        uint64_t flag;
        const char *name;
    } shown[] = {
        {GPIO_V2_LINE_FLAG_INPUT, "input"},
        {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "bias-pull-up"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "bias-pull-down"},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
    };
    for (int i = 2; i < argc; ++i) {
        gpio_v2_line_info info{};
        info.offset = unsigned(strtoul(argv[i], nullptr, 10));
        if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
            perror("GPIO_V2_GET_LINEINFO_IOCTL");
            return 1;
        }
        info.consumer[sizeof info.consumer - 1] = 0;
        printf("%u %s", info.offset, info.consumer[0] != 0 ? info.consumer : "unused");
        for (const auto &s : shown)
            if ((info.flags & s.flag) != 0) printf(" %s", s.name);
        printf("\n");
    }
    close(fd);
    return 0;
}
