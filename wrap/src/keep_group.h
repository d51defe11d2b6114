/* What both wrap tools do before they start anything: make the effective
 * group the real (and saved) group too. pf matches a socket by its
 * effective group, and bash and dash started without -p reset the effective
 * group to the real one, so a group held only as the effective one is lost
 * by every command run through a shell. */
#ifndef WRAP_KEEP_GROUP_H
#define WRAP_KEEP_GROUP_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* 0 when real, effective and saved group are the effective one; else a line
 * on standard error and the shell's "cannot execute" status. */
static int keep_group(const char *tool) {
    const gid_t g = getegid();
    if (getgid() == g) return 0;
    if (setregid(g, g) == 0 && getgid() == g) return 0;
    fprintf(stderr, "%s: cannot keep group %u: %s\n", tool, (unsigned)g, strerror(errno));
    return 126;
}

/* After a failed exec: one line, and the status a shell gives (127: not
 * found, 126: found but not runnable). */
static int exec_failed(const char *tool, const char *program) {
    const int e = errno;
    fprintf(stderr, "%s: %s: %s\n", tool, program, strerror(e));
    return e == ENOENT || e == ENOTDIR ? 127 : 126;
}

#endif
