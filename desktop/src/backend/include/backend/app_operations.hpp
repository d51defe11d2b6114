#pragma once
// The parts of the app operations that building and dropping the backend
// touch. They are stand-ins: the update check, the sign-in and the
// background worker fill them in.
#include <memory>
#include <optional>
#include <string>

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

namespace update {
// The loop of the "brenmoor-background" thread; ends once the backend is
// gone. Returns at once for now.
void background_worker(std::weak_ptr<RealBackend> backend);
}  // namespace update

}  // namespace vorlo
