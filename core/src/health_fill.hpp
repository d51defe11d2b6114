#pragma once
// Fills the count placeholder "{n}" of a health text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/copy.hpp"

namespace vorlo::health {

inline std::string fill_n(std::string_view tmpl, std::size_t n) {
    const std::string value = std::to_string(n);
    return copy::fill(tmpl, {{"n", value}});
}

}  // namespace vorlo::health
