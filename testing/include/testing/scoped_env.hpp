#pragma once
// One environment variable set (or removed) for a scope, then put back as it
// was: a value as that value, an unset variable as unset (not as empty, which
// code that tells the two apart reads differently). TZ is applied at once
// (tzset), both ways, so local-time calls see the zone of the scope.
//
// Only for a test's own thread while no other thread of it reads the
// environment: a change to the environment is not safe beside a reader.
#include <optional>
#include <string>

namespace vorlo::testing {

class ScopedEnv {
public:
    // No value: the variable is removed for the scope.
    ScopedEnv(std::string name, std::optional<std::string> value);
    // The same; a null pointer is no value (never a string made from it).
    ScopedEnv(std::string name, const char* value);
    // Left as it is until set() changes it.
    explicit ScopedEnv(std::string name);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Another value (or none) within the same scope; the one from before the
    // scope still comes back at its end.
    void set(const std::optional<std::string>& value);

private:
    std::string name_;  // owned: a name given as a temporary's text stays valid
    std::optional<std::string> saved_;
};

}  // namespace vorlo::testing
