// SPDX-License-Identifier: MIT
// Host-side start of an emulated test program: makes the process a child
// subreaper, then runs the emulator in it. qemu-user does not pass
// PR_SET_CHILD_SUBREAPER on to the host, but the attribute survives execve,
// so a runner under qemu still inherits and reaps the daemons it leaves.
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EMULATOR [ARGS...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("prctl");
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
