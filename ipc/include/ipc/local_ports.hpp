#pragma once
// The local ports the user may take out of the fence's blocked list (the
// settings key and the state file "allow-local-ports"): the rules hold ports
// from 1024 to 65535 only, since below 1024 lie the DNS ports that must stay
// blocked and ports only root listens on. The page, the app, the daemon's
// settings and the rules all keep to this one range.
#include <cstdint>
#include <vector>

namespace vorlo::allow_local_ports {

inline constexpr std::uint16_t kLowest = 1024;
inline constexpr std::uint16_t kHighest = 65535;

// Whether the rules can hold a port given as any whole number.
constexpr bool holds(std::int64_t port) { return port >= kLowest && port <= kHighest; }

// The list as the rules take it: the ports they can hold, ascending, each
// once. Made only through `of`, so whoever holds one need not sort it again.
class List {
public:
    List() = default;
    // The ports the rules can hold, sorted, duplicates dropped; the others
    // are left out.
    static List of(std::vector<std::uint16_t> ports);

    const std::vector<std::uint16_t>& ports() const { return ports_; }
    bool empty() const { return ports_.empty(); }
    bool operator==(const List&) const = default;

private:
    std::vector<std::uint16_t> ports_;
};

}  // namespace vorlo::allow_local_ports
