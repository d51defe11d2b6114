#pragma once
// The parts of the app operations that the backend and its state snapshot
// use.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

#include "backend/backend_config.hpp"
#include "backend/install.hpp"
#include "backend/login.hpp"
#include "backend/update.hpp"

namespace vorlo {

class RealBackend;

}  // namespace vorlo
