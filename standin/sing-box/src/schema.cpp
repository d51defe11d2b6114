/*
 * Checks a parsed JSON configuration against the tables of objects, fields, enums and type
 * families, stopping at the first refusal. check_document starts at the root object; check_fields
 * looks up each key, and check_value judges the value by the field's kind, going back into the
 * object, typed and rule checks for nested values. Each check returns false after setting a
 * reason, which the callers pass up unchanged. The path grows on the way down, so a message can
 * name the exact place. Rules that compare several fields run after the fields of that object have
 * passed.
 */
#include "schema.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "schema_tables.hpp"

namespace standin::schema {
namespace {

using nlohmann::json;
using namespace tables;

// Rules that read two fields of one object.
using ObjectRule = bool (*)(const json& object, const std::string& path, std::string& reason);

// Declared early because the table below takes its address.
bool shadowsocks_keys(const json& o, const std::string& path, std::string& reason);

// Keyed by the full schema name. A rule runs only for an object checked directly under that name,
// not for one that merely has it as a base.
const std::vector<std::pair<sv, ObjectRule>> kObjectRules = {
    {"outbound/shadowsocks", shadowsocks_keys},
};

// Key lengths of the 2022 methods; the password is base64 keys joined by ":".
const std::vector<std::pair<sv, size_t>> kSs2022KeyLengths = {
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
};

// Returns a pointer into the table, or nullptr when the name is unknown. Several callers
// dereference the result at once, so a reference in the field tables must name an entry that
// exists.
template <class T>
const T* find_named(const std::vector<T>& list, sv name) {
    for (const T& item : list)
        if (item.name == name) return &item;
    return nullptr;
}

bool contains(const std::vector<sv>& list, sv value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Names the kind of value for a refusal. Numbers include their value, because a number is often
// refused for its size rather than its kind.
std::string json_kind(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number " + v.dump();
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// Always returns false, so that a check can be written as "condition || type_error(...)". The
// number 70000 in a 16-bit field at path "a.port" gives "a.port: json: cannot unmarshal number
// 70000 into Go value of type uint16".
bool type_error(const json& v, const std::string& path, sv go_type, std::string& reason) {
    reason = path + ": json: cannot unmarshal " + json_kind(v) + " into Go value of type " + std::string(go_type);
    return false;
}

bool integer_in(const json& v, std::int64_t lo, std::uint64_t hi) {
    // The JSON library stores parsed non-negative integers as unsigned, so this is the usual
    // branch. It does not look at lo, so callers must pass a lower bound of zero or less.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
    // Refuses numbers with a fraction or exponent, even whole ones such as 1.0, which are held as
    // floating point.
    if (!v.is_number_integer()) return false;
    std::int64_t x = v.get<std::int64_t>();
    // The sign is tested before the cast, since a negative number cast to unsigned would look
    // huge.
    return x >= lo && (x < 0 || static_cast<std::uint64_t>(x) <= hi);
}

// Go's time.ParseDuration forms: "0", or number-unit pairs such as "1h30m".
bool duration_ok(sv s) {
    if (s == "0") return true;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    static const sv kUnits[] = {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"};
    // Each pass consumes one number and its unit. "1h30m" takes two passes, 1 with h and 30 with
    // m; a number with no unit after it is refused.
    while (!s.empty()) {
        size_t i = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        size_t int_digits = i;
        size_t frac_digits = 0;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
        }
        // Digits on either side of the point are enough: "1.5h", ".5s" and "1.s" pass, while "."
        // followed by a unit does not.
        if (int_digits + frac_digits == 0) return false;
        s.remove_prefix(i);
        // The longest matching unit wins. In "5ms" both "m" and "ms" match; taking "m" would leave
        // a stray "s" that has no number.
        sv unit;
        for (sv u : kUnits)
            if (s.substr(0, u.size()) == u && u.size() > unit.size()) unit = u;
        if (unit.empty()) return false;
        s.remove_prefix(unit.size());
    }
    return true;
}

// netip.ParsePrefix: an address without zone, "/", decimal bits without a
// leading zero, at most 32 or 128.
bool prefix_ok(const std::string& s, std::string& why) {
    std::string quoted = "netip.ParsePrefix(\"" + s + "\"): ";
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        why = quoted + "no '/'";
        return false;
    }
    std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
    unsigned char buf[16];
    // The family found here also decides the largest prefix length. inet_pton takes no zone
    // suffix, so an address with one is refused.
    bool v4 = inet_pton(AF_INET, addr.c_str(), buf) == 1;
    if (!v4 && inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
        why = quoted + "ParseAddr(\"" + addr + "\"): unable to parse IP";
        return false;
    }
    // Limiting the length to three digits keeps std::stoi within range, and the test for digits
    // comes first so that it never sees other text.
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (bits.size() > 1 && bits[0] == '0') || std::stoi(bits) > (v4 ? 32 : 128)) {
        why = quoted + "bad bits after slash: \"" + bits + "\"";
        return false;
    }
    return true;
}

// Both ends are required and may be equal: "1000:2000" passes, "1000:" and "2000:1000" do not. A
// second colon lands in the upper part and is refused there as a non-digit.
bool port_range_ok(const std::string& s) {
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    auto port = [](const std::string& t) -> long {
        // Five digits at most, so std::stol cannot overflow; -1 stands for a bad port, as zero is
        // a valid end.
        if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        long v = std::stol(t);
        return v <= 65535 ? v : -1;
    };
    long lo = port(s.substr(0, colon)), hi = port(s.substr(colon + 1));
    return lo >= 0 && hi >= 0 && lo <= hi;
}

// These call one another through check_value, since objects nest inside objects, so they are
// declared before it.
bool check_object(const json& v, const Object& schema, const std::string& path, std::string& reason);
bool check_typed(const json& v, sv family_name, const std::string& path, std::string& reason);
bool check_rule(const json& v, const std::string& path, std::string& reason);

// Each text of a listable value, or a type refusal.
bool each_text(const json& v, const std::string& path, std::string& reason,
               const std::function<bool(const std::string&, const std::string&)>& f) {
    // A single string is passed on with the plain path, and array elements with their index, as in
    // "path[2]". An empty array passes. A null element is refused, unlike a null field.
    if (v.is_string()) return f(v.get<std::string>(), path);
    if (!v.is_array()) return type_error(v, path, "string", reason);
    for (size_t i = 0; i < v.size(); ++i) {
        std::string at = path + "[" + std::to_string(i) + "]";
        if (!v[i].is_string()) return type_error(v[i], at, "string", reason);
        if (!f(v[i].get<std::string>(), at)) return false;
    }
    return true;
}

bool check_enum(sv name, const std::string& value, const std::string& path, std::string& reason) {
    const Enum* e = find_named(kEnums, name);
    // An enum name without a table entry lets every value through, so a misspelt reference in the
    // tables turns the check off silently.
    if (!e || contains(e->values, value)) return true;
    // The value is appended directly to the refusal text, so that text must bring its own
    // separator.
    reason = path + ": " + std::string(e->refusal) + value;
    return false;
}

bool check_value(const Field& f, const json& v, const std::string& path, std::string& reason) {
    if (v.is_null()) return true;  // the engine leaves a null field at its zero value
    switch (f.kind) {
        case Kind::Any:
            return true;
        case Kind::Bool:
            return v.is_boolean() || type_error(v, path, "bool", reason);
        case Kind::Text:
            return v.is_string() || type_error(v, path, "string", reason);
        case Kind::Enum:
            if (!v.is_string()) return type_error(v, path, "string", reason);
            return check_enum(f.ref, v.get<std::string>(), path, reason);
        case Kind::U8:
            return integer_in(v, 0, 0xff) || type_error(v, path, "uint8", reason);
        case Kind::U16:
            return integer_in(v, 0, 0xffff) || type_error(v, path, "uint16", reason);
        case Kind::U32:
            return integer_in(v, 0, 0xffffffffULL) || type_error(v, path, "uint32", reason);
        case Kind::Int:
            // The upper bound is INT64_MAX, so an unsigned number above it is refused although the
            // JSON value can hold it.
            return integer_in(v, INT64_MIN, INT64_MAX) || type_error(v, path, "int", reason);
        case Kind::Duration:
            if (!v.is_string()) return type_error(v, path, "string", reason);
            if (duration_ok(v.get<std::string>())) return true;
            reason = path + ": time: invalid duration \"" + v.get<std::string>() + "\"";
            return false;
        case Kind::Listable:
            return each_text(v, path, reason, [](const std::string&, const std::string&) { return true; });
        case Kind::Network:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                // An empty network is accepted before the enum is consulted, so the table need not
                // list it.
                return s.empty() || check_enum("network", s, at, reason);
            });
        case Kind::Prefixes:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                std::string why;
                if (prefix_ok(s, why)) return true;
                reason = at + ": " + why;
                return false;
            });
        case Kind::PortRanges:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                if (port_range_ok(s)) return true;
                reason = at + ": bad port range: " + s;
                return false;
            });
        case Kind::Headers:
            if (!v.is_object()) return type_error(v, path, "badoption.HTTPHeader", reason);
            // Each header maps to one string or an array of strings; the header name becomes part
            // of the path in a refusal.
            for (const auto& [k, h] : v.items())
                if (!each_text(h, path + "." + k, reason, [](const std::string&, const std::string&) { return true; }))
                    return false;
            return true;
        case Kind::Object:
            return check_object(v, *find_named(kObjects, f.ref), path, reason);
        case Kind::Objects:
            if (!v.is_array()) return type_error(v, path, "[]" + std::string(f.ref), reason);
            // Elements go through check_object, which lets null pass, so a null entry in this kind
            // of list is accepted. The typed lists below refuse one.
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_object(v[i], *find_named(kObjects, f.ref), path + "[" + std::to_string(i) + "]", reason))
                    return false;
            return true;
        case Kind::Typed:
            return check_typed(v, f.ref, path, reason);
        case Kind::TypedList:
            if (!v.is_array()) {
                reason = path + ": not an array";
                return false;
            }
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_typed(v[i], f.ref, path + "[" + std::to_string(i) + "]", reason)) return false;
            return true;
        case Kind::Rules:
            if (!v.is_array()) {
                reason = path + ": rules is not an array";
                return false;
            }
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_rule(v[i], path + "[" + std::to_string(i) + "]", reason)) return false;
            return true;
        case Kind::Resolver:
            // The short form is a plain string and is not checked further; the long form is an
            // object with its own fields.
            if (v.is_string()) return true;
            return check_object(v, *find_named(kObjects, "domain_resolver"), path, reason);
        case Kind::BoolOrObject:
            // A boolean is the short form, and anything else must fit the object schema.
            if (v.is_boolean()) return true;
            return check_object(v, *find_named(kObjects, f.ref), path, reason);
        case Kind::Bytes:
            if (!v.is_array()) return type_error(v, path, "[]uint8", reason);
            for (const json& b : v)
                if (!integer_in(b, 0, 0xff)) return type_error(b, path, "uint8", reason);
            return true;
        case Kind::ShortId: {
            if (!v.is_string()) return type_error(v, path, "string", reason);
            const std::string s = v.get<std::string>();
            // The checks run in a fixed order, which decides the message: odd length, then non-hex
            // characters, then size. "abc" is reported as odd, "zz" as an invalid byte. An empty
            // string passes all three.
            if (s.size() % 2 != 0) {
                reason = path + ": decode short_id: encoding/hex: odd length hex string";
                return false;
            }
            for (char c : s) {
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    reason = path + ": decode short_id: encoding/hex: invalid byte: " + std::string(1, c);
                    return false;
                }
            }
            // Sixteen hex digits are eight bytes, the most a short id may have.
            if (s.size() > 16) {
                reason = path + ": invalid short_id";
                return false;
            }
            return true;
        }
        case Kind::Removed:
            // For this kind, ref holds the refusal text itself rather than the name of a schema.
            reason = path + ": " + std::string(f.ref);
            return false;
    }
    return true;
}

// The field `key` of the schema or of one of its bases, searched depth first.
const Field* find_field(const Object& schema, sv key) {
    // The object's own fields come before those of its bases, so an object can redefine a field it
    // inherits.
    for (const Field& f : schema.fields)
        if (f.key == key) return &f;
    // Bases can have bases of their own. They must not form a loop, because a search for an
    // unknown key visits all of them and would not end.
    for (sv base : schema.bases)
        if (const Object* b = find_named(kObjects, base))
            if (const Field* f = find_field(*b, key)) return f;
    return nullptr;
}

// Checks one object against one or more schemas taken together: a key is valid if any of them
// knows it. Where several do, the first in the list decides how the value is checked.
bool check_fields(const json& v, const std::vector<const Object*>& schemas, const std::string& path,
                  std::string& reason) {
    for (const auto& [key, value] : v.items()) {
        const Field* field = nullptr;
        for (const Object* s : schemas)
            if (!field) field = find_field(*s, key);
        if (!field) {
            // At the root the path is empty, so the message has no prefix and no stray separator.
            reason = (path.empty() ? "" : path + ": ") + "json: unknown field \"" + key + "\"";
            return false;
        }
        std::string at = path.empty() ? key : path + "." + key;
        if (!check_value(*field, value, at, reason)) return false;
    }
    // Runs last so that a rule can rely on present, non-null fields already having the right type.
    // Rules still have to allow for absent and null ones.
    for (const Object* s : schemas)
        for (const auto& [name, rule] : kObjectRules)
            if (name == s->name && !rule(v, path, reason)) return false;
    return true;
}

// Null is accepted here for the same reason as in check_value: it counts as an object that was not
// set.
bool check_object(const json& v, const Object& schema, const std::string& path, std::string& reason) {
    if (v.is_null()) return true;
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    return check_fields(v, {&schema}, path, reason);
}

// Picks the schema from the value's own "type" field. Because check_fields then visits every key,
// "type" itself must be in that schema or one of its bases.
bool check_typed(const json& v, sv family_name, const std::string& path, std::string& reason) {
    const Family& family = *find_named(kFamilies, family_name);
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) {
        reason = path + ": missing type";
        return false;
    }
    const std::string t = type->get<std::string>();
    // Schemas are named by family and type, so a "shadowsocks" value in the "outbound" family is
    // checked as "outbound/shadowsocks".
    const Object* schema = find_named(kObjects, std::string(family_name) + "/" + t);
    if (schema) return check_fields(v, {schema}, path, reason);
    // Types listed here are known by name but have no field table, so their contents are accepted
    // unchecked. A type in neither place is refused.
    if (contains(family.unmodelled, t)) return true;
    reason = path + ": unknown " + std::string(family.what) + " type: " + t;
    return false;
}

// A rule combines the common "rule" fields with those of its action, so its keys are checked
// against both schemas at once.
bool check_rule(const json& v, const std::string& path, std::string& reason) {
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    // An absent, empty or non-string action is looked up as "route", so such a rule may use the
    // route fields.
    std::string action = "route";
    if (auto a = v.find("action"); a != v.end() && a->is_string() && !a->get<std::string>().empty())
        action = a->get<std::string>();
    const Object* action_fields = find_named(kObjects, "action/" + action);
    std::vector<const Object*> schemas{find_named(kObjects, "rule")};
    // An action without a schema of its own adds no fields, and the rule may then use only the
    // common ones.
    if (action_fields) schemas.push_back(action_fields);
    return check_fields(v, schemas, path, reason);
}

bool shadowsocks_keys(const json& o, const std::string& path, std::string& reason) {
    auto method = o.find("method");
    auto password = o.find("password");
    // Without a method there is nothing to compare. A null method also ends here, as the field
    // check lets null through.
    if (method == o.end() || !method->is_string()) return true;
    for (const auto& [name, length] : kSs2022KeyLengths) {
        // Only the listed methods carry fixed-length keys; passwords of other methods are not
        // examined.
        if (*method != name) continue;
        std::string pw = password != o.end() && password->is_string() ? password->get<std::string>() : "";
        size_t start = 0;
        // Checks the keys one by one. "A:B" takes two passes, and both keys must decode to the
        // full length. The loop always runs at least once, so an absent password is tested as one
        // empty key, and a trailing colon adds an empty key at the end.
        while (true) {
            size_t colon = pw.find(':', start);
            std::string key = pw.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // Padding is required: a 16-byte key is written as 24 base64 characters ending in
            // "==".
            auto decoded = vorlo::base64::decode(key, vorlo::base64::Padding::Required);
            if (!decoded) {
                reason = path + ": decode psk: illegal base64 data";
                return false;
            }
            if (decoded->size() != length) {
                reason = path + ": bad key length, required " + std::to_string(length) + ", got " +
                         std::to_string(decoded->size());
                return false;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return true;
}

}  // namespace

// The entry point for the whole document. Null is refused at this level, though nested objects may
// be null. On success the reason is left untouched.
bool check_document(const json& doc, std::string& reason) {
    if (!doc.is_object()) {
        reason = "configuration is not a JSON object";
        return false;
    }
    return check_fields(doc, {find_named(kObjects, "root")}, "", reason);
}

}  // namespace standin::schema
