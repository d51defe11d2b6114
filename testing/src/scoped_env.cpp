#include "testing/scoped_env.hpp"

#include <cstdlib>
#include <ctime>

namespace vorlo::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once: the pointer getenv gives is into the environment,
    // which the set below may change.
    if (const char* old = std::getenv(name_.c_str())) saved_ = std::string(old);
    set(value);
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = std::string(old);
}

ScopedEnv::~ScopedEnv() { set(saved_); }

void ScopedEnv::set(const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
    if (name_ == "TZ") ::tzset();
}

}  // namespace vorlo::testing
