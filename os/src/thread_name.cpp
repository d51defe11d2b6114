#include "os/thread_name.hpp"

#include <pthread.h>

namespace vorlo::os {

void name_thread(const std::string& name) {
    // A thread given the name it already has (a server thread taking the
    // lead again after a turn that gave nothing) makes no system call.
    thread_local std::string current;
    if (name == current) return;
    current = name;
#ifdef __APPLE__
    pthread_setname_np(name.substr(0, 63).c_str());
#else
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace vorlo::os
