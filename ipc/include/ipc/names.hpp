#pragma once
// Enumerations that cross the socket travel as their name; each enumeration
// lists its names once, in declaration order, in a `wire::Names` table.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vorlo::wire {

template <class E>
struct Names;  // specialised next to each enumeration: `static constexpr std::string_view list[]`

template <class E>
constexpr std::string_view name_of(E e) {
    return Names<E>::list[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match against the table; nothing for any other text.
template <class E>
constexpr std::optional<E> from_name(std::string_view text) {
    std::size_t i = 0;
    for (std::string_view n : Names<E>::list) {
        if (n == text) return static_cast<E>(i);
        ++i;
    }
    return std::nullopt;
}

}  // namespace vorlo::wire
