// Prints what this process inherited, one fact a line: "fd N" for every open
// descriptor, "env ENTRY" for the environment, "ignored N" and "blocked N" for
// signals ignored or masked, "cwd PATH" and "pgid N".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

extern char** environ;

int main() {
    std::set<int> fds;
#if defined(__linux__)
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 2;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
#else
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) fds.insert(fd);
#endif
    for (int fd : fds) std::printf("fd %d\n", fd);
    for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) std::printf("ignored %d\n", sig);
        if (sigismember(&mask, sig) == 1) std::printf("blocked %d\n", sig);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) std::printf("cwd %s\n", cwd);
    std::printf("pgid %d\n", static_cast<int>(getpgrp()));
    return 0;
}
