#pragma once
// What the cleanup's file-system walks share: the owned descriptor of os/ and
// the system's error text that every Io failure carries.
#include <cerrno>
#include <cstring>
#include <string>

#include "os/fd.hpp"

namespace vorlo::clean_detail {

using os::Fd;

inline std::string errno_text(int e = errno) { return std::strerror(e); }

}  // namespace vorlo::clean_detail
