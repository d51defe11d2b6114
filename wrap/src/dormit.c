/* dormit PROGRAM [ARGUMENT...]: the Claude process wrapper. Installed setgid
 * to the install group, it starts the program with that group as its real
 * group as well as its effective one, keeping the environment, so that no
 * shell below it drops the group: every descendant stays inside the fence. */
#include <stdio.h>
#include <unistd.h>

#include "keep_group.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("dormit: usage: dormit PROGRAM [ARGUMENT...]\n", stderr);
        return 127;
    }
    const int refused = keep_group("dormit");
    if (refused) return refused;
    execvp(argv[1], argv + 1);
    return exec_failed("dormit", argv[1]);
}
