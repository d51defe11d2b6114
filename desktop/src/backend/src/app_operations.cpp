#include "backend/app_operations.hpp"

#include <system_error>
#include <variant>

#include "backend/real_backend.hpp"

namespace vorlo {

nlohmann::json not_built(std::string_view command) {
    return backend::err_with_owned_detail("NOT_IMPLEMENTED", "NOT_BUILT: " + std::string(command));
}

// Goes ahead, as where Claude Code is the official install.
std::optional<nlohmann::json> RealBackend::ensure_official_claude() { return std::nullopt; }

namespace update {

Result<UpdateCheck, nlohmann::json> check(RealBackend&) { return unexpected(not_built("update.check")); }

void background_worker(std::weak_ptr<RealBackend>) {}

nlohmann::json state_json(const Status& status) {
    return nlohmann::json{{"available", status.available},
                          {"version", status.version ? nlohmann::json(*status.version) : nlohmann::json(nullptr)},
                          {"downloaded", status.downloaded}};
}

}  // namespace update

namespace install {

namespace {
constexpr const char* kDaemonPlist = "Library/LaunchDaemons/app.brenmoor.daemon.plist";
}

bool daemon_installed(const InstallMode& mode) {
    if (std::holds_alternative<install_mode::DryRun>(mode)) return false;
    std::filesystem::path root = "/";
    if (const auto* fake = std::get_if<install_mode::FakeRoot>(&mode)) root = fake->root;
    std::error_code ec;
    return std::filesystem::exists(root / kDaemonPlist, ec);
}

}  // namespace install

}  // namespace vorlo
