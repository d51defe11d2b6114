#include "os/error.hpp"

#include <cstring>

namespace vorlo::os {

std::string Error::text() const {
    return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vorlo::os
