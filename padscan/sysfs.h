// SPDX-License-Identifier: MIT
// The two things the scanner does to sysfs files besides reading them: one
// short write, and one listing of a directory. Every descriptor and
// directory stream opened here is closed before the call returns.
#pragma once

// Open `path` for writing, write `text`, close; 0, the write's errno, or -1 (errno set) if it cannot be opened.
int sysfs_write(const char *path, const char *text);
// sysfs_write of `number` in decimal.
int sysfs_write_number(const char *path, unsigned number);
// Give each entry's name of directory `path` to `visit` until it returns false; false if `path` cannot be listed.
bool sysfs_list(const char *path, bool (*visit)(const char *name, void *context), void *context);
