#include "os/thread_name.hpp"

#include <pthread.h>

namespace vorlo::os {

void name_thread(const std::string& name) {
#ifdef __APPLE__
    pthread_setname_np(name.substr(0, 63).c_str());
#else
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace vorlo::os
