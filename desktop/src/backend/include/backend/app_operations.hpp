#pragma once
// The parts of the app operations that building and dropping the backend
// touch. They are stand-ins: the update check, the sign-in and the
// background worker fill them in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo {

class RealBackend;

// The app's last update check and download.
struct UpdateStatus {
    bool available = false;
    std::optional<std::string> version;
    bool downloaded = false;
};

// A running sign-in through the Claude command-line tool; its teardown ends
// the sign-in child.
class LoginSession {
public:
    LoginSession() = default;
    LoginSession(LoginSession&&) = default;
    LoginSession& operator=(LoginSession&&) = default;
    ~LoginSession() = default;
};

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
}  // namespace update

}  // namespace vorlo
