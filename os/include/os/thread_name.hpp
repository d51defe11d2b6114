#pragma once
#include <string>

namespace vorlo::os {

// Names the calling thread. Linux keeps 15 bytes of a name; the logs keep the
// full one. The name last given on this thread is remembered: giving it again
// makes no system call.
void name_thread(const std::string& name);

}  // namespace vorlo::os
