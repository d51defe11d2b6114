#pragma once
// Shared plumbing of the wire records: one builder per record serves both the
// generic value (sorted keys) and the compact text (declaration order), and a
// field table reads a value back under the readers' rules.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/names.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo::record_io {

using nlohmann::json;

template <class T, class = void>
struct has_names : std::false_type {};
template <class T>
struct has_names<T, std::void_t<decltype(wire::Names<T>::list)>> : std::true_type {};

// ---- writing ---------------------------------------------------------------

template <class J, class T>
J value_of(const T& v);

template <class J, class T>
J value_of(const std::optional<T>& v) {
    return v ? value_of<J>(*v) : J(nullptr);
}

template <class J, class T>
J value_of(const std::vector<T>& v) {
    J out = J::array();
    for (const auto& e : v) out.push_back(value_of<J>(e));
    return out;
}

// A record type provides `template <class J> J build(const T&)` found by ADL
// through this hook.
template <class J, class T>
J value_of(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return J(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return J(v);
    } else if constexpr (std::is_integral_v<T>) {
        return J(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_enum_v<T> && has_names<T>::value) {
        return J(std::string(wire::name_of(v)));
    } else {
        return build<J>(v);
    }
}

// Deeper than anything written on purpose, far below what the recursive
// dump could take on a small thread stack.
inline constexpr std::size_t kMaxWriteDepth = 128;

// Compact text. Texts from the system (process names, paths) need not be
// valid UTF-8: bad bytes become U+FFFD, as on the socket, instead of throwing.
// A value nested deeper than kMaxWriteDepth is written as null rather than
// overflowing the stack.
template <class J>
std::string compact(const J& v) {
    if (!strict_json::within_depth(v, kMaxWriteDepth)) return "null";
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

// ---- reading ---------------------------------------------------------------

inline std::string field_msg(std::string_view what, std::string_view key) {
    return std::string(what) + " `" + std::string(key) + "`";
}

template <class T>
Result<T> read_value(const json& v);

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static Result<std::string> read(const json& v) {
        if (!v.is_string()) return err("invalid type: expected a string");
        return v.get<std::string>();
    }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const json& v) {
        if (!v.is_boolean()) return err("invalid type: expected a boolean");
        return v.get<bool>();
    }
};

template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
    static Result<T> read(const json& v) {
        std::uint64_t n = 0;
        if (v.is_number_unsigned()) {
            n = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if (s < 0) return err("invalid value: integer out of range");
            n = static_cast<std::uint64_t>(s);
        } else {
            return err("invalid type: expected an integer");
        }
        if (n > std::numeric_limits<T>::max()) return err("invalid value: integer out of range");
        return static_cast<T>(n);
    }
};

template <class T>
    requires(std::is_enum_v<T>)
struct Reader<T> {
    static Result<T> read(const json& v) {
        if (!v.is_string()) return err("invalid type: expected a name");
        auto e = wire::from_name<T>(v.get_ref<const std::string&>());
        if (!e) return err("unknown variant `" + v.get<std::string>() + "`");
        return *e;
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const json& v) {
        if (!v.is_array()) return err("invalid type: expected an array");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = VORLO_TRY(read_value<T>(e));
            out.push_back(std::move(r));
        }
        return out;
    }
};

// Records read themselves.
template <class T>
    requires requires(const json& j) { T::from_value(j); }
struct Reader<T> {
    static Result<T> read(const json& v) { return T::from_value(v); }
};

template <class T>
Result<T> read_value(const json& v) {
    return Reader<T>::read(v);
}

// Reads the members of one object: keys are walked in the object's order,
// unknown keys are skipped, the first failure ends the read, and afterwards the
// first required field not seen (in declaration order) is named as missing.
class Fields {
public:
    template <class T>
    Fields& required(const char* key, T& out) {
        add(key, true, [&out](const json& v) -> Result<void> {
            auto r = VORLO_TRY(read_value<T>(v));
            out = std::move(r);
            return {};
        });
        return *this;
    }

    template <class T>
    Fields& optional(const char* key, std::optional<T>& out) {
        add(key, false, [&out](const json& v) -> Result<void> {
            if (v.is_null()) {
                out.reset();
                return {};
            }
            auto r = VORLO_TRY(read_value<T>(v));
            out = std::move(r);
            return {};
        });
        return *this;
    }

    Result<void> read(const json& v) {
        if (!v.is_object()) return err("invalid type: expected an object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (auto& f : fields_) {
                if (f.key != it.key()) continue;
                if (f.seen) return err(field_msg("duplicate field", f.key));
                f.seen = true;
                auto r = f.read(it.value());
                if (!r) {
                    // Nested records already name their own field.
                    if (r.error().find("field `") != std::string::npos) return err(r.error());
                    return err(r.error() + " for field `" + f.key + "`");
                }
                break;
            }
        }
        for (const auto& f : fields_) {
            if (f.is_required && !f.seen) return err(field_msg("missing field", f.key));
        }
        return {};
    }

private:
    struct Field {
        std::string key;
        bool is_required;
        std::function<Result<void>(const json&)> read;
        bool seen = false;
    };
    void add(const char* key, bool req, std::function<Result<void>(const json&)> fn) {
        fields_.push_back(Field{key, req, std::move(fn)});
    }
    std::vector<Field> fields_;
};

}  // namespace vorlo::record_io
