// SPDX-License-Identifier: MIT
// A small program that uses every stand-in of the virtual board through the
// C library, as morvex does, and prints what each call returned. Run under
// the runner by the scenarios beside it.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

// The call being reported must sit directly in the argument list: errno is read here only when r
// is negative, and any other library call in between could overwrite it.
void report(const char *what, long r) {
    if (r < 0)
        printf("%s: -1 %s\n", what, strerrorname_np(errno));
    else
        printf("%s: %ld\n", what, r);
}

// Event counts rather than bytes: records are 24 bytes here, 16 on ARM.
void report_events(const char *what, long r) {
    // Works in whole records and tenths of one: with 24-byte records, 36 bytes print as 1.5 and 12
    // bytes as 0.5. Integer division drops anything finer.
    if (r < 0)
        report(what, r);
    else
        printf("%s: %ld.%ld events\n", what, r / long(sizeof(struct input_event)),
               (r % long(sizeof(struct input_event))) * 10 / long(sizeof(struct input_event)));
}

// Stamps the event with the wall clock and hands back the result of write unprinted, so a caller
// that cares must report it itself.
long send(int fd, int type, int code, int value) {
    struct input_event ev {};
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    ev.input_event_sec = tv.tv_sec;
    ev.input_event_usec = tv.tv_usec;
    ev.type = uint16_t(type);
    ev.code = uint16_t(code);
    ev.value = value;
    return write(fd, &ev, sizeof ev);
}

long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts from a monotonic reading of 1000 s, so 1001.5 s gives 1500. A clock that starts
    // elsewhere shifts the printed times, but differences between two calls stay right.
    return long(ts.tv_sec - 1000) * 1000 + ts.tv_nsec / 1000000;
}

// Walks one descriptor through the life of a device: before creation, while being described,
// created, and destroyed. Each result depends on the state left by the calls above it, so steps
// can't be reordered on their own.
void uinput() {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    report("open /dev/uinput", fd);
    if (fd < 0) return;
    struct input_event ev {};
    report("event before create", write(fd, &ev, sizeof ev));
    report("UI_SET_EVBIT EV_KEY", ioctl(fd, UI_SET_EVBIT, EV_KEY));
    report("UI_SET_KEYBIT KEY_A", ioctl(fd, UI_SET_KEYBIT, KEY_A));
    report("UI_SET_KEYBIT KEY_RESERVED", ioctl(fd, UI_SET_KEYBIT, KEY_RESERVED));
    // KEY_MAX is 0x2ff, which makes 0x300 the first code out of range.
    report("UI_SET_KEYBIT 0x300", ioctl(fd, UI_SET_KEYBIT, 0x300));
    report("create without description", ioctl(fd, UI_DEV_CREATE));
    struct uinput_user_dev u {};
    // Three tries at the description: one byte short, then full size with the name still all
    // zeros, then with name and bus filled in. Only the last is meant to carry the create that
    // follows.
    report("short description", write(fd, &u, sizeof u - 1));
    report("empty name", write(fd, &u, sizeof u));
    snprintf(u.name, sizeof u.name, "probe");
    u.id.bustype = BUS_USB;
    report("description", write(fd, &u, sizeof u));
    report("create", ioctl(fd, UI_DEV_CREATE));
    report("create again", ioctl(fd, UI_DEV_CREATE));
    // Comes too late to declare KEY_B, which is why its press below counts as undeclared.
    report("UI_SET_KEYBIT after create", ioctl(fd, UI_SET_KEYBIT, KEY_B));
    send(fd, EV_KEY, KEY_A, 1);
    send(fd, EV_SYN, SYN_REPORT, 0);
    send(fd, EV_KEY, KEY_A, 1);  // no change: dropped
    send(fd, EV_SYN, SYN_REPORT, 0);
    send(fd, EV_KEY, KEY_B, 1);  // not declared
    send(fd, EV_KEY, KEY_RESERVED, 1);
    send(fd, EV_REL, REL_X, 1);  // type not declared
    struct input_event two[2]{};
    // With 24-byte records these two writes carry 12 and 36 bytes. The array is zeroed, so the one
    // whole record in it is an EV_SYN SYN_REPORT.
    report_events("half an event", write(fd, two, sizeof two[0] / 2));
    report_events("an event and a half", write(fd, two, sizeof two[0] + sizeof two[0] / 2));
    report("UI_DEV_DESTROY with KEY_A held", ioctl(fd, UI_DEV_DESTROY));
    // The descriptor is still open at this point; only the device behind it is gone.
    report("event after destroy", send(fd, EV_KEY, KEY_A, 0));
    close(fd);
}

// I2C_SLAVE sets the address on the descriptor, and later reads and writes go there until it is
// set again. 0x80 is one past the largest 7-bit address.
void i2c() {
    int fd = open("/dev/i2c-1", O_RDWR);
    report("open /dev/i2c-1", fd);
    report("I2C_SLAVE 0x80", ioctl(fd, I2C_SLAVE, 0x80));
    report("I2C_SLAVE 0x21", ioctl(fd, I2C_SLAVE, 0x21));
    uint8_t b[4] = {0x00};
    report("write to 0x21", write(fd, b, 1));
    report("I2C_SLAVE 0x20", ioctl(fd, I2C_SLAVE, 0x20));
    // A write of one byte only sets the register pointer, here to 0x00. It has to precede the
    // read, which starts at that pointer and overwrites b.
    report("pointer to IODIRA", write(fd, b, 1));
    report("read IODIRA IODIRB", read(fd, b, 2));
    printf("IODIR %02x %02x\n", b[0], b[1]);
    // Interrupt on A0 with its pull-up, INTA open-drain (ODR).
    uint8_t gpinten[2] = {0x04, 0x01}, gppu[2] = {0x0C, 0x01}, iocon[2] = {0x0A, 0x04};
    // Each pair is a register address and its value; 0x01 is bit 0, for A0. GPINTENA goes last, so
    // the pull-up and the output mode are set before A0 can raise an interrupt.
    report("GPPUA", write(fd, gppu, 2));
    report("IOCON ODR", write(fd, iocon, 2));
    report("GPINTENA", write(fd, gpinten, 2));
    close(fd);
}

volatile uint32_t *map_gpio() {
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    report("open /dev/mem", fd);
    // Kept for the life of the program, as the mapping inside it is.
    static char *block = static_cast<char *>(malloc(8191));
    uintptr_t a = reinterpret_cast<uintptr_t>(block);
    // Rounds up to a page boundary: 0x5010 becomes 0x6000. At most 4095 bytes are skipped, and
    // 8191 less 4095 leaves exactly one page inside the block.
    if (a % 4096) a += 4096 - a % 4096;
    void *wrong = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x3F200000);
    printf("map of 0x3F200000: %s\n", wrong == MAP_FAILED ? strerrorname_np(errno) : "mapped");
    // MAP_FIXED replaces whatever is mapped at the address, so the page must lie wholly inside the
    // block or neighbouring heap data would be lost.
    void *m = mmap(reinterpret_cast<void *>(a), 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0x20200000);
    printf("map of 0x20200000: %s\n", m == reinterpret_cast<void *>(a) ? "at the address asked for" : "failed");
    close(fd);
    // The mapping outlives the closed descriptor. Failure becomes null, which makes devices() skip
    // the register steps.
    return m == MAP_FAILED ? nullptr : static_cast<volatile uint32_t *>(m);
}

void sysfs() {
    // Opens and closes the file for each value, so every write is a fresh one at offset 0, with no
    // newline after the text.
    auto put = [](const char *path, const char *text) {
        int fd = open(path, O_WRONLY);
        if (fd < 0) {
            printf("%s: -1 %s\n", path, strerrorname_np(errno));
            return;
        }
        long r = write(fd, text, strlen(text));
        printf("%s <- %s: %ld%s%s\n", path, text, r, r < 0 ? " " : "", r < 0 ? strerrorname_np(errno) : "");
        close(fd);
    };
    put("/sys/class/gpio/export", "17");
    put("/sys/class/gpio/export", "17");
    put("/sys/class/gpio/export", "abc");
    put("/sys/class/gpio/export", "54");
    put("/sys/class/gpio/gpio17/direction", "in");
    put("/sys/class/gpio/gpio17/direction", "sideways");
    // The same write is made before and after pin 18 is exported, so the two results show what the
    // export changes.
    put("/sys/class/gpio/gpio18/direction", "in");
    put("/sys/class/gpio/export", "18");
    put("/sys/class/gpio/gpio18/direction", "in");
}

void files() {
    char line[128] = "";
    if (FILE *f = fopen("/etc/morvex.conf", "r")) {
        // After a read error the buffer's contents are indeterminate, so it is emptied before
        // being printed.
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
        printf("/etc/morvex.conf: %s", line);
    }
    const char *home = getenv("HOME");
    char path[256];
    snprintf(path, sizeof path, "%s/.morvex.conf", home ? home : "(unset)");
    FILE *f = fopen(path, "r");
    printf("%s: %s\n", path, f ? "opened" : strerrorname_np(errno));
    if (f) fclose(f);
    report("chdir /tmp", chdir("/tmp"));
    char cwd[512];
    printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    int fd = open("/tmp/morvex.pid", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    report("open /tmp/morvex.pid", fd);
    // Length 0 locks from the current offset to the end of the file, so this must run before
    // dprintf moves the offset. F_TLOCK fails at once instead of waiting, and the close below
    // drops the lock.
    report("lockf F_TLOCK", lockf(fd, F_TLOCK, 0));
    dprintf(fd, "%d\n", int(getpid()));
    close(fd);
    struct stat st {};
    report("stat /etc/morvex.conf", stat("/etc/morvex.conf", &st));
    report("access /tmp/morvex.pid", access("/tmp/morvex.pid", R_OK));
}

void clock_and_log() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    printf("gettimeofday %ld.%06ld\n", long(tv.tv_sec), long(tv.tv_usec));
    printf("time %ld\n", long(time(nullptr)));
    long t0 = now_ms();
    usleep(4000);
    printf("usleep(4000) took %ld ms\n", now_ms() - t0);
    t0 = now_ms();
    sleep(1);
    printf("sleep(1) took %ld ms\n", now_ms() - t0);
    struct timespec ts = {0, 2500000};
    t0 = now_ms();
    nanosleep(&ts, nullptr);
    struct timespec abs {};
    // The deadline is taken after the first sleep, so the two add up to 2002.5 ms. As now_ms()
    // cuts to whole milliseconds, an exact wait prints as 2002 or 2003.
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_sec += 2;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, nullptr);
    printf("nanosleep 2.5 ms then 2 s absolute took %ld ms\n", now_ms() - t0);
    setlogmask(LOG_UPTO(LOG_INFO));
    openlog("probe", LOG_PERROR, LOG_USER);
    syslog(LOG_INFO, "hello %d", 1);
    syslog(LOG_DEBUG, "too fine to log");
    syslog(LOG_WARNING, "warned\n");
    closelog();
}

int devices() {
    // A signal given at a call shows where it landed among the reports.
    struct sigaction sa {};
    // A handler may interrupt printf, so it calls write, which is async-signal-safe. The 8 is the
    // length of the text with its newline.
    sa.sa_handler = [](int) {
        if (write(1, "SIGUSR2\n", 8) < 0) {
        }
    };
    sigaction(SIGUSR2, &sa, nullptr);
    uinput();
    i2c();
    if (volatile uint32_t *gpio = map_gpio()) {
        // The pointer counts 32-bit words: index 13 is byte offset 0x34, GPLEV0, and index 7 is
        // 0x1C, GPSET0. Being volatile, the level is really loaded again after the sleep.
        printf("GPLEV0 %08x\n", gpio[13]);
        usleep(10000);  // the timeline presses GPIO 17 and A0 meanwhile
        printf("GPLEV0 %08x\n", gpio[13]);
        gpio[7] = 1u << 4;  // GPSET0: the board must record this
        usleep(1000);
        printf("GPSET0 reads back %08x\n", gpio[7]);
    }
    sysfs();
    files();
    clock_and_log();
    return 0;
}

volatile sig_atomic_t got_term = 0, got_hup = 0;

int signals() {
    struct sigaction sa {};
    sa.sa_handler = [](int s) {
        if (s == SIGTERM) got_term = 1;
        if (s == SIGHUP) got_hup = 1;
    };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    for (int i = 0; i < 1000; ++i) {
        // A handled signal ends usleep early with EINTR, so the flags are checked at once. Without
        // SIGTERM the loop gives up after 1000 turns, about 10 s, and returns 1.
        int r = usleep(10000);
        if (r < 0) printf("usleep cut short at %ld ms (%s)\n", now_ms(), strerrorname_np(errno));
        if (got_hup) {
            printf("SIGHUP at %ld ms\n", now_ms());
            got_hup = 0;
        }
        if (got_term) {
            printf("SIGTERM at %ld ms\n", now_ms());
            return 0;
        }
    }
    return 1;
}

int forks() {
    pid_t c = fork();
    if (c == 0) {
        printf("child at %ld ms\n", now_ms());
        usleep(3000);
        _exit(3);
    }
    int st = 0;
    pid_t r = waitpid(c, &st, 0);
    printf("waited %s, status %d at %ld ms\n", r == c ? "for the child" : "for something else", WEXITSTATUS(st),
           now_ms());
    // Nobody waits for this second child. Its 5 ms sleep lets the parent exit first, so getppid()
    // then shows who adopted it.
    if (fork() == 0) {
        usleep(5000);
        printf("orphan at %ld ms, parent %s\n", now_ms(), getppid() == 1 ? "1" : "not 1");
        return 0;
    }
    printf("parent leaves at %ld ms\n", now_ms());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering matters for fork(): a finished line left in the buffer would be copied into
    // the child and could print twice, or be lost at _exit, which doesn't flush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "devices") == 0) return devices();
    if (strcmp(mode, "signals") == 0) return signals();
    if (strcmp(mode, "forks") == 0) return forks();
    if (strcmp(mode, "hello") == 0) {
        printf("hello at %ld ms\n", now_ms());
        return 0;
    }
    if (strcmp(mode, "forever") == 0) {
        for (;;) usleep(4000);
    }
    fprintf(stderr, "probe: devices, signals, forks, hello or forever\n");
    return 2;
}
