#pragma once
// The check of a table kept in the order of an enum: each row names its
// value in `id`, so a row left out or put out of place fails the build.
#include <cstddef>

namespace vorlo {

template <class Rows>
constexpr bool rows_in_enum_order(const Rows& rows) {
    std::size_t i = 0;
    for (const auto& row : rows) {
        if (static_cast<std::size_t>(row.id) != i) return false;
        ++i;
    }
    return true;
}

}  // namespace vorlo
