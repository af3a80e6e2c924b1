// SPDX-License-Identifier: MIT
// The virtual board's shared state: one file per run, mapped MAP_SHARED by
// the runner and by every process of the run (host and 32-bit guests alike),
// so the layout uses fixed-width fields only and is checked by size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <sys/types.h>

#include "gpio.h"
#include "i2c.h"
#include "mcp.h"
#include "sysfs.h"
#include "logmodel.h"
#include "pimodel.h"
#include "gpiochip.h"
#include "uinput.h"
#include "wakes.h"
#include "edges.h"
#include "pulls.h"

namespace vb {

constexpr uint32_t board_magic = 0x56424f31;  // "VBO1"
constexpr int max_procs = 64;
constexpr int max_events = 8192;  // room for thousands of bouncing actuations
constexpr int max_trains = 8;     // contacts bouncing at one time
constexpr int max_train_changes = 21;
constexpr int max_chips = 8;
constexpr int max_devs = 32;
constexpr int max_faults = 48;
constexpr int max_runs = 8;
constexpr int max_call_signals = 16;
constexpr int label_len = 24;
constexpr uint32_t page_words = 1024;
constexpr uint32_t gplev0_word = 13;
constexpr uint32_t gplev1_word = 14;
constexpr uint64_t gpio_phys = 0x20200000u;
constexpr int64_t epoch_sec = 1367366400;     // 2013-05-01 00:00:00 UTC
constexpr int64_t monotonic_base_sec = 1000;  // virtual uptime at time 0
constexpr int32_t runner_holder = -1;         // the runner holds the baton

enum ProcState : uint8_t { p_free, p_ready, p_running, p_sleeping, p_blocked, p_exiting, p_dead };

enum Wake : uint8_t { during_now, during_sleep, during_uinput, during_i2c };

struct Proc {
    int32_t pid;
    uint8_t state;
    uint8_t cmd;  // command number: 1 the runner's, 2.. timeline runs
    uint8_t exit_recorded;
    uint8_t interrupted;  // its sleep was cut short by a signal
    uint8_t armed_sig;    // signal to deliver at the next armed_at point
    uint8_t armed_at;     // Wake
    uint8_t logopen;
    uint8_t pad0;
    int32_t logopt;
    int32_t logfac;
    int32_t logmask;
    uint32_t forks;
    uint32_t order;        // registration order
    uint32_t ready_order;  // FIFO order among ready processes
    uint32_t poll_devs;    // asleep in poll(): the devices (bit = index) an edge wakes it for
    uint32_t pipe_read;    // blocked reading a pipe of the run: its inode (0: none)
    uint64_t wake;         // virtual ns at which its sleep ends
    uint64_t sigmask;      // signals it blocks (bit n-1 = signal n)
    uint64_t sighandled;   // signals it catches
    uint64_t sigignored;   // signals it ignores
    char label[label_len];
    char ident[32];
    uint8_t devrefs[max_devs];
};

enum DevKind : uint8_t {
    d_none,
    d_uinput,
    d_i2c,
    d_mem,
    d_export,
    d_unexport,
    d_direction,
    d_gpio_other,
    d_gpiomem,
    d_gpiochip,
    d_gpioline,
    d_gpio_edge,
    d_gpio_value
};

struct Dev {
    uint8_t kind;
    uint8_t setup;    // uinput: a description was written
    uint8_t created;  // uinput: UI_DEV_CREATE done
    uint8_t number;   // uinput: device number, 1 for the first
    int16_t pin;      // sysfs direction: GPIO number
    int16_t slave;    // i2c: selected address
    uint32_t evbits;
    uint32_t relbits;
    uint32_t frame;         // events passed since the last flush
    uint32_t max_vals;      // the input core flushes on its own at max_vals - 2
    uint32_t requests[12];  // per request kind, for "the Nth request fails"
    uint32_t writes;        // event writes, for "fail after N"
    int64_t backing;        // size of the backing file the board expects
    uint16_t id[4];
    uint8_t keybits[96];
    uint8_t keys[96];  // key state as the input core keeps it
    uint8_t mscbits[1];
    uint8_t pad[7];
    char name[80];
    uint8_t chip;       // gpiochip, gpioline: index of the chip (N of /dev/gpiochipN)
    uint8_t nlines;     // gpioline: lines requested
    uint8_t lines[64];  // gpioline: their offsets, in request order
    uint8_t pad2[6];
    uint8_t eflags;   // gpioline: edges asked for, 1 rising, 2 falling
    uint8_t nqueued;  // gpioline: event records waiting to be read
    uint8_t qhead;    // gpioline: the oldest of them
    uint8_t gone;     // sysfs value: its pin was unexported while the file was open
    uint32_t seqno;   // gpioline: events of the request so far
    uint32_t noted;   // sysfs value: the pin's edges when it was last read from its start
    uint32_t pad4;
    uint32_t line_seqno[32];  // gpioline: events per line, by position
    QueuedEdge queue[max_queued_edges];
};
static_assert(offsetof(Dev, queue) % 8 == 0, "8-byte fields on 8-byte offsets");

enum FaultKind : uint8_t {
    f_none,
    f_open,
    f_uinput,
    f_write,
    f_nak,
    f_slave,
    f_mmap,
    f_ppid1,
    f_gpio_base,
    f_fork,
    f_setsid,
    f_nodir,
    f_gpiochip,
    f_pidfd,   // pidfd_open fails: a C library or kernel without pidfds
    f_noproc,  // no /proc mounted: every path below it is missing
};

// Which uinput request a f_uinput fault hits (also the requests[] index).
enum UiReq : uint8_t { r_evbit, r_keybit, r_relbit, r_otherbit, r_create, r_destroy, r_setup, r_other };

// Which event writes a f_write fault hits.
enum WriteSel : uint8_t { w_all, w_key, w_sync };

struct Fault {
    uint8_t kind;
    uint8_t sel;     // UiReq or WriteSel
    int16_t err;     // errno to fail with
    int32_t n;       // Nth request (1-based) / writes that pass first
    int32_t arg;     // address, pin or uinput device number; -1 any
    char path[100];  // f_open: path as the program names it
};

enum EventKind : uint8_t {
    e_press,
    e_release,
    e_xpress,
    e_xrelease,
    e_nak,
    e_ack,
    e_signal,
    e_run,
    e_end,
    e_bounce_press,    // a bouncing contact closing: `run` holds the seed, `addr` -1 for a GPIO pin
    e_bounce_release,  // ... and opening
    e_unexport,        // another program unexports GPIO `pin`
};

struct Event {
    uint64_t t;  // virtual ns
    uint8_t kind;
    uint8_t sig;
    uint8_t during;  // Wake
    uint8_t port;
    int16_t pin;
    int16_t addr;
    int32_t run;  // e_run: index into run_args
    char target[label_len];
};

// A contact bouncing: the changes of its line still to come, drawn at its
// start from the event's seed; the last one leaves it at its settled level.
struct Train {
    uint64_t at[max_train_changes];  // virtual ns of each change
    uint8_t count;                   // changes in all, 0: the slot is free
    uint8_t done;                    // changes made so far
    uint8_t port;
    uint8_t closing;  // settles closed (pressed)
    int16_t pin;
    int16_t addr;  // -1: a GPIO pin
};

// The wrapped calls at which a timeline signal can be given (`at CALL`).
enum CallPoint : uint8_t {
    c_open,
    c_fopen,
    c_close,
    c_read,
    c_write,
    c_ioctl,
    c_mmap,
    c_lockf,
    c_unlink,
    c_chdir,
    c_poll,
    c_clock_gettime,
    c_points
};

// A signal for the first matching call made at or after `from`, given to
// the process that makes it once the call has been answered.
struct CallSignal {
    uint64_t from;  // virtual ns
    uint8_t sig;
    uint8_t call;  // CallPoint
    uint8_t fired;
    uint8_t pad;
    int32_t fd;              // the descriptor it names, -1 any
    char target[label_len];  // the calling process, "" any of the first command
    char path[104];          // the path, or the descriptor's name, "" any
};

struct ChipSlot {
    Chip chip;
    int8_t int_pin[2];  // GPIO driven by INTA/INT and INTB, -1 none
    uint8_t nak;
    uint8_t used;
};

struct Board {
    uint32_t magic;
    uint32_t size;
    uint64_t clock;  // virtual ns since the epoch
    int32_t holder;  // pid allowed to run; 0 none; -1 runner
    int32_t runner_pid;
    uint32_t page_offset;  // file offset of the GPIO page
    uint32_t cursor;       // next timeline event
    uint32_t nevents;
    uint32_t nprocs;
    uint32_t order_counter;
    uint32_t next_cmd;
    int32_t spawn_request;  // command number the runner is asked to start
    int32_t spawn_done;     // last command number the runner started
    uint8_t over;           // the run was ended
    uint8_t nbarrier;
    uint8_t ndevs;
    uint8_t nchips;
    uint8_t nfaults;
    uint8_t nruns;
    uint8_t pad0[2];
    uint8_t barrier[max_runs];        // commands being waited for, innermost last
    uint64_t barrier_real[max_runs];  // real start time (ns) of each wait
    uint32_t buttons;                 // GPIO buttons held low
    uint32_t levels;                  // current GPLEV0
    uint32_t contention;              // pins with a push-pull output driven against
    uint32_t exported[2];             // exported sysfs GPIOs
    int32_t gpio_base;                // sysfs number of GPIO 0
    uint32_t ready_counter;
    uint32_t run_timeout_ms;  // real-time limit for a timeline run
    uint32_t armed_press;     // GPIO buttons to press at the next sleep's start
    uint32_t armed_release;   // ... and to release
    uint32_t closed;          // GPIO buttons that are normally closed: low while not pressed
    uint32_t pad2;
    uint64_t cap_off[2];  // bytes of stdout/stderr already traced
    ChipSlot chips[max_chips];
    PiBoard pi;  // the board model: SoC GPIO chips, block address, gpiomem
    Dev devs[max_devs];
    Fault faults[max_faults];
    uint32_t ncallsigs;
    uint32_t pad1;
    CallSignal call_signals[max_call_signals];
    char run_args[max_runs][256];
    int8_t cmd_run[16];  // timeline run started as command k
    Proc procs[max_procs];
    Event events[max_events];
    Train trains[max_trains];
    uint32_t shadow[page_words];  // what the board last wrote to the page
    Wakes wakes;                  // calls per wake of every process
    Edges edges;                  // what the board reports of moving pins
};

// The per-process view of the run.
struct Ctx {
    Board *b = nullptr;
    volatile uint32_t *page = nullptr;
    int self = -1;  // index in procs, -1 for the runner
    int lockfd = -1;
    int tracefd = -1;
    int capfd[2] = {-1, -1};  // captured stdout and stderr, read side
    int lock_depth = 0;
    char dir[400] = {};
};
extern Ctx ctx;

// The C library entry points the board itself uses; the preload library
// points them past its own interposers, the runner at the plain ones.
struct Sys {
    int (*open)(const char *, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    int (*nanosleep)(const struct timespec *, struct timespec *);
    int (*clock_gettime)(int, struct timespec *);
    int (*kill)(pid_t, int);
    int (*sigprocmask)(int, const sigset_t *, sigset_t *);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*unlink)(const char *);
};
extern Sys sys;
void sys_default();

// Board file layout: the struct, then the GPIO page on a 64 KiB boundary.
constexpr uint32_t page_file_offset() { return (uint32_t(sizeof(Board)) + 0xFFFFu) & ~0xFFFFu; }
constexpr uint32_t board_file_size() { return page_file_offset() + 65536u; }

// Map the board file of a run directory; false when it cannot.
bool attach(const char *dir);
// Reset a freshly created board (runner only).
void board_init(Board &b);
// Open a descriptor kept high, out of the program's way.
int open_high(const char *path, int flags);
// One of the board's own descriptors, which the program may not close.
bool is_own_fd(int fd);

// Cross-process lock over the board (nests within one process).
void lock();
void unlock();

// Real time in ns (monotonic), for safety timeouts only.
uint64_t real_ns();
void real_sleep_us(unsigned us);

// Trace one record as the current process, or as `label`; errno is kept.
void trace(const char *cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace_as(const char *label, const char *cat, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const char *self_label();
Proc *me();

// Processes.
Proc *proc_by_pid(int32_t pid);
Proc *proc_register(int32_t pid, const char *label, uint8_t cmd, uint8_t state);
void proc_make_ready(Proc &p);
// A process ended (reaped with `status`, or -1 when unknown).
void proc_ended(Proc &p, int status);
void release_devrefs(Proc &p);
int live_procs(int cmd);

// Set by the runner, which starts timeline commands itself; processes of
// the run ask the runner instead.
extern void (*spawn_hook)(int cmd);

// Apply the pin events at time 0 before anything runs (runner only).
void apply_initial_events();

// Give the baton to the next process (lock held); applies timeline events.
void schedule();
// Wait until the current process holds the baton (lock held).
void acquire();

// Trace new complete lines of the captured stdout and stderr.
void check_captures(bool final_flush = false);

// Faults.
const Fault *fault_find(uint8_t kind, int arg = -1, const char *path = nullptr);

// Devices.
int dev_new(uint8_t kind);
void dev_unref(int dev);  // last reference gone: release it

// A device node the board models: the path the program opens, the trace
// category, and the model's answers (>= 0 or -errno, as the kernel's);
// a null entry is answered by the library's default. After each call the
// process's armed signal for that point (Wake, during_now: none) fires.
struct DevNode {
    uint8_t kind;  // DevKind
    const char *path;
    const char *cat;
    long (*read)(Dev &, void *, size_t);
    long (*write)(Dev &, const void *, size_t);
    long (*ioctl)(Dev &, unsigned long, unsigned long);
    uint8_t fire_read, fire_write, fire_ioctl;
};
// The node opened as `path`, or nullptr.
const DevNode *node_by_path(const char *path);
// Whether the board has the device (a board model may lack /dev/gpiomem or a chip).
bool node_present(const DevNode &n);
// The node of a device kind, or nullptr (sysfs files are not nodes).
const DevNode *node_of(uint8_t kind);

// Timeline signal delivery to a board process.
void deliver_signal(Proc &p, int sig, const char *why);
// Deliver an armed signal of the current process at point `at`.
void fire_armed(uint8_t at);
// Apply the pin events armed for the start of a sleep; true when there were any.
bool fire_armed_pins();
// Whether a call signal waits for this call of the current process; safe
// without the lock, as only the baton's holder runs. `name` is the path, or
// the descriptor's name, or null.
bool call_signal_waits(uint8_t call, int fd, const char *name);
// Give the current process the call signals this answered call matches
// (lock held).
void fire_at_call(uint8_t call, int fd, const char *name);

const char *errno_name(int e);
int errno_by_name(const char *s);
const char *signal_name(int sig);
int signal_by_name(const char *s);
const char *call_name(uint8_t call);
int call_by_name(const char *s);  // -1 when no call point has that name

// ---- shared by the board's own files ----

inline Board &B() { return *ctx.b; }
// A process that can still run (ready, running, sleeping or blocked).
bool alive_state(uint8_t s);
// Live until reaped: an exiting process still holds its descriptors.
bool live_state(uint8_t s);
// The sigset-style bit of a signal, 0 outside 1..64.
uint64_t bit64(int sig);
// Write all of a buffer, retrying after EINTR; gives up on an error.
void write_all(int fd, const char *p, size_t n);
// Drop the board lock whatever the nesting; relock() restores that depth.
int unlock_all();
void relock(int d);
Proc *proc_by_label(const char *label);
// Apply one timeline event (lock held).
void apply_event(const Event &e);
// The virtual ns of the next change of a bouncing contact; UINT64_MAX when none bounces.
uint64_t next_train_change();
// Make that change (lock held).
void apply_train_change();

}  // namespace vb
