#include "backend/app_operations.hpp"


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

}  // namespace vorlo
