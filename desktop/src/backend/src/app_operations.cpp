#include "backend/app_operations.hpp"

namespace vorlo::update {

void background_worker(std::weak_ptr<RealBackend>) {}

}  // namespace vorlo::update
