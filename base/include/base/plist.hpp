#pragma once
// Property lists: one value type, and a reader for the three forms a Mac
// keeps them in. Binary ("bplist00") and XML are read by libplist; the old
// text form ({ key = value; }, ( a, b ), <0fbd>), which libplist does not
// read, by a small reader of our own.
//
// Refusals are one bare code:
//   "PLIST_BINARY_INVALID", "PLIST_XML_INVALID", "PLIST_TEXT_INVALID"
//     the bytes are not a property list of the form they claim;
//   "PLIST_FORM_UNSUPPORTED"  a form the caller did not accept;
//   "PLIST_TOO_DEEP"          nesting beyond kMaxDepth;
//   "PLIST_TOO_LARGE"         more than 4 GiB of input, or a binary list
//     whose shared objects stand for more than a million values.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vorlo::plist {

class Value;
using Array = std::vector<Value>;
// Entries in the order of the file; keys are unique. A key named twice keeps
// its first place and its last value, as libplist and the Mac's own reader do.
using Dict = std::vector<std::pair<std::string, Value>>;

struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

// A point in time: seconds since the Unix epoch and the microseconds after.
struct Date {
    std::int64_t unix_seconds = 0;
    std::int32_t micros = 0;
    bool operator==(const Date&) const = default;
};

// A keyed-archive reference.
struct Uid {
    std::uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

class Value {
public:
    Value() : v_(std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(bool b) : v_(b) {}
    // libplist keeps 64 bits without a sign: a stored value above INT64_MAX
    // reads as its two's complement.
    Value(std::int64_t i) : v_(i) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(plist::Date d) : v_(d) {}
    Value(plist::Data d) : v_(std::move(d)) {}
    Value(plist::Array a) : v_(std::move(a)) {}
    Value(plist::Dict d) : v_(std::move(d)) {}
    Value(plist::Uid u) : v_(u) {}

    // The held value, or null when the value is of another kind.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const bool* boolean() const { return std::get_if<bool>(&v_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
    const double* real() const { return std::get_if<double>(&v_); }
    const plist::Date* date() const { return std::get_if<plist::Date>(&v_); }
    const plist::Data* data() const { return std::get_if<plist::Data>(&v_); }
    const plist::Array* array() const { return std::get_if<plist::Array>(&v_); }
    const plist::Dict* dict() const { return std::get_if<plist::Dict>(&v_); }
    const plist::Uid* uid() const { return std::get_if<plist::Uid>(&v_); }

    // A dictionary's entry of that key; null for a missing key or a value
    // that is not a dictionary.
    const Value* find(std::string_view key) const;
    // The entry's text when it is a string; null otherwise.
    const std::string* find_string(std::string_view key) const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::string, bool, std::int64_t, double, plist::Date, plist::Data, plist::Array,
                 plist::Dict, plist::Uid>
        v_;
};

enum class Form { Binary, Xml, Text };

// Deeper nesting is refused, so that no reader runs out of stack.
inline constexpr int kMaxDepth = 256;

// The form the bytes claim: Binary when they begin with "bplist"; Xml when,
// after a UTF-8 byte-order mark and ASCII white space, they begin with
// "<?xml", "<!" or "<plist"; Text otherwise.
Form detect(std::string_view bytes);

// Reads any of the three forms.
Result<Value> parse(std::string_view bytes);
// Reads binary and XML only; the text form is "PLIST_FORM_UNSUPPORTED".
Result<Value> parse_xml_or_binary(std::string_view bytes);
// The old text form alone: one value (dictionary, array, quoted or unquoted
// string, or data) with "//" and "/* */" comments and white space around it;
// the text must be UTF-8 (a byte-order mark is skipped). Quoted strings take
// the escapes \a \b \f \n \r \t \v, octal \ooo up to 0177 and \U with 1
// to 4 hex digits (surrogate pairs joined); any other character after a
// backslash stands for itself (\\, \", \'). Every value is a string,
// a dictionary, an array or data, as the form has no other kinds.
Result<Value> parse_text(std::string_view text);

}  // namespace vorlo::plist
