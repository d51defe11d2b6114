#pragma once
// Fills the count placeholder "{n}" of a health text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlo::health {

inline std::string fill_n(std::string_view tmpl, std::size_t n) {
    const std::string value = std::to_string(n);
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = tmpl.find("{n}", pos)) != std::string_view::npos; pos = hit + 3) {
        out.append(tmpl.substr(pos, hit - pos));
        out += value;
    }
    out.append(tmpl.substr(pos));
    return out;
}

}  // namespace vorlo::health
