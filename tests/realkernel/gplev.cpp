// SPDX-License-Identifier: MIT
// Drives the GPIO level register GPLEV0 of the page that the test kernel
// reserves at the BCM2835 GPIO block's address, so that morvex, mapping the
// same page through /dev/mem, sees buttons go down and up.
//
//   gplev get                      print GPLEV0 as 8 hex digits
//   gplev set MS:WORD[:LABEL]...   write WORD at MS milliseconds after start
//
// For every write, "step LABEL MS WORD SEC.USEC" goes to standard output,
// with the CLOCK_REALTIME time just after the write: the clock that evdev
// stamps events with, so a reader's events can be matched to the steps.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr off_t kGpioBase = 0x20200000;
constexpr size_t kGpioSize = 4096;
constexpr int kGplev0Word = 13;
constexpr int kMaxSteps = 256;

struct step {
    long ms;
    uint32_t word;
    const char *label;
};

volatile uint32_t *map_gplev0() {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        perror("/dev/mem");
        return nullptr;
    }
    void *p = mmap(nullptr, kGpioSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kGpioBase);
    close(fd);
    if (p == MAP_FAILED) {
        perror("mmap");
        return nullptr;
    }
    return static_cast<volatile uint32_t *>(p) + kGplev0Word;
}

// "MS:WORD" or "MS:WORD:LABEL"; the label defaults to the step's index.
bool parse_step(char *arg, step &s) {
    char *end = nullptr;
    errno = 0;
    s.ms = strtol(arg, &end, 10);
    if (errno != 0 || end == arg || *end != ':' || s.ms < 0) return false;
    char *w = end + 1;
    unsigned long word = strtoul(w, &end, 16);
    if (end == w || (*end != '\0' && *end != ':') || word > 0xFFFFFFFFUL) return false;
    s.word = static_cast<uint32_t>(word);
    s.label = (*end == ':') ? end + 1 : nullptr;
    return true;
}

void add_ms(timespec &t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
}

int run_timeline(volatile uint32_t *reg, int count, char **args) {
    static step steps[kMaxSteps];
    if (count > kMaxSteps) {
        fprintf(stderr, "gplev: at most %d steps\n", kMaxSteps);
        return 2;
    }
    for (int i = 0; i < count; i++) {
        if (!parse_step(args[i], steps[i]) || (i > 0 && steps[i].ms < steps[i - 1].ms)) {
            fprintf(stderr, "gplev: bad step '%s' (MS:HEXWORD[:LABEL], MS ascending)\n", args[i]);
            return 2;
        }
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; i++) {
        timespec due = start;
        add_ms(due, steps[i].ms);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        *reg = steps[i].word;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (steps[i].label != nullptr)
            printf("step %s %ld %08x %ld.%06ld\n", steps[i].label, steps[i].ms, static_cast<unsigned>(steps[i].word),
                   static_cast<long>(now.tv_sec), now.tv_nsec / 1000L);
        else
            printf("step %d %ld %08x %ld.%06ld\n", i, steps[i].ms, static_cast<unsigned>(steps[i].word),
                   static_cast<long>(now.tv_sec), now.tv_nsec / 1000L);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "get") == 0 && argc == 2) {
        volatile uint32_t *reg = map_gplev0();
        if (reg == nullptr) return 1;
        printf("%08x\n", static_cast<unsigned>(*reg));
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "set") == 0) {
        volatile uint32_t *reg = map_gplev0();
        if (reg == nullptr) return 1;
        return run_timeline(reg, argc - 2, argv + 2);
    }
    fprintf(stderr, "usage: gplev get | gplev set MS:HEXWORD[:LABEL]...\n");
    return 2;
}
