#include "backend/app_operations.hpp"

#include "backend/real_backend.hpp"

namespace vorlo {

nlohmann::json not_built(std::string_view command) {
    return backend::err_with_owned_detail("NOT_IMPLEMENTED", "NOT_BUILT: " + std::string(command));
}

}  // namespace vorlo
