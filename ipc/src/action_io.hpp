#pragma once
// Hooks that let the record builders and readers handle the error
// vocabulary's `Action` and `ErrorCode` like their own fields.
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ipc/errors.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

template <class J>
J build(const Action& a) {
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        // Built here rather than parsed back from `Action::to_text`, which
        // throws on a label that is not valid UTF-8.
        J o = J::object();
        o["id"] = std::string(to_string(a.id));
        o["label"] = a.label;
        return o;
    } else {
        return a.to_value();
    }
}

template <class J>
J build(ErrorCode code) {
    return J(std::string(to_string(code)));
}

namespace record_io {
template <>
struct Reader<ErrorCode> {
    static Result<ErrorCode> read(const json& v) {
        if (!v.is_string()) return err("invalid type: expected a name");
        auto c = error_code_from_name(v.get_ref<const std::string&>());
        if (!c) return err("unknown variant `" + v.get<std::string>() + "`");
        return *c;
    }
};
}  // namespace record_io

}  // namespace vorlo
