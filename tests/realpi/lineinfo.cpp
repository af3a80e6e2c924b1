// SPDX-License-Identifier: MIT
// lineinfo [-e] DEVICE LINE...: what the kernel holds of lines of a GPIO chip
// (GPIO_V2_GET_LINEINFO_IOCTL), one line each: "17 morvex input bias-pull-up"
// (the consumer, or "unused", then the direction and bias flags set; with
// -e the edge flags too).
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    const bool edges = argc > 1 && strcmp(argv[1], "-e") == 0;
    if (edges) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: lineinfo [-e] DEVICE LINE...\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct flag_name {
        uint64_t flag;
        const char *name;
    };
    const flag_name shown[] = {
        {GPIO_V2_LINE_FLAG_INPUT, "input"},
        {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "bias-pull-up"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "bias-pull-down"},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
    };
    const flag_name edge_flags[] = {
        {GPIO_V2_LINE_FLAG_EDGE_RISING, "edge-rising"},
        {GPIO_V2_LINE_FLAG_EDGE_FALLING, "edge-falling"},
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
        if (edges)
            for (const auto &s : edge_flags)
                if ((info.flags & s.flag) != 0) printf(" %s", s.name);
        printf("\n");
    }
    close(fd);
    return 0;
}
