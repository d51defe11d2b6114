/* sarkel COMMAND | sarkel PROGRAM ARGUMENT...: the shell prefix Claude Code
 * runs each of its commands through. A process that holds the install group
 * only as its effective group (a Claude started from its setgid-marked
 * executable) gets it as its real group too, so that the shell running the
 * command keeps it. Then the command runs as it would have without the
 * prefix: one command text by /bin/sh -c, an argument vector as it is. */
#include <stdio.h>
#include <unistd.h>

#include "keep_group.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("sarkel: usage: sarkel COMMAND | sarkel PROGRAM ARGUMENT...\n", stderr);
        return 127;
    }
    const int refused = keep_group("sarkel");
    if (refused) return refused;
    if (argc == 2) {
        execl("/bin/sh", "sh", "-c", argv[1], (char *)NULL);
        return exec_failed("sarkel", "/bin/sh");
    }
    execvp(argv[1], argv + 1);
    return exec_failed("sarkel", argv[1]);
}
