// SPDX-License-Identifier: MIT
// One write and one directory walk for the scanner's sysfs files.
#include "sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

int sysfs_write(const char *path, const char *text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    const size_t n = strlen(text);
    const int e = write(fd, text, n) == static_cast<ssize_t>(n) ? 0 : errno;
    close(fd);
    return e;
}

int sysfs_write_number(const char *path, unsigned number) {
    std::array<char, 16> text{};
    snprintf(text.data(), text.size(), "%u", number);
    return sysfs_write(path, text.data());
}

bool sysfs_list(const char *path, bool (*visit)(const char *name, void *context), void *context) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    // The 64-bit entry: a 32-bit build's readdir fails on directories whose offsets do not fit.
    for (const dirent64 *e = readdir64(dir); e != nullptr; e = readdir64(dir))
        if (!visit(e->d_name, context)) break;
    closedir(dir);
    return true;
}
