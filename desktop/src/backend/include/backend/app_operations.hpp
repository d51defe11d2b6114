#pragma once
// The parts of the app operations that the backend and its state snapshot
// use. Most are stand-ins: the update check and the background worker fill
// them in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include "backend/backend_config.hpp"
#include "backend/install.hpp"
#include "backend/login.hpp"

namespace vorlo {

class RealBackend;

namespace update {
// The app's last update check and download.
struct Status {
    bool available = false;
    std::optional<std::string> version;
    bool downloaded = false;
};
}  // namespace update

// The error value of an operation whose handler is not in this build:
// {"code": "NOT_IMPLEMENTED", "detail": "NOT_BUILT: " + command}.
nlohmann::json not_built(std::string_view command);

// What a release check found.
struct UpdateCheck {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> notes_url;
};

namespace update {
// Checks the release URL for a newer version; the error value when the
// check cannot run. Not built yet: always not_built("update.check").
Result<UpdateCheck, nlohmann::json> check(RealBackend& backend);
// The loop of the "brenmoor-background" thread; ends once the backend is
// gone. Returns at once for now.
void background_worker(std::weak_ptr<RealBackend> backend);
// {"available", "version", "downloaded"}.
nlohmann::json state_json(const Status& status);
}  // namespace update

}  // namespace vorlo
