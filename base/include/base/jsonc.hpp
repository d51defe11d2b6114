#pragma once
// JSON with comments, as the editors of the VS Code family read their
// settings files (and as the app's check-up reads Claude's): "//" and
// "/* */" comments, a line comment ended by LF, CR LF or a lone CR, trailing
// commas in objects and arrays, a UTF-8 byte-order mark at the start. The
// reader gives the whole value with the byte offsets of every value and
// member, so a caller can edit one member and leave every other byte as it
// was; `setting` answers what the editor's settings tree holds at a dotted
// name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::jsonc {

enum class Kind : std::uint8_t {
    None,  // the text holds no value at all: empty, or only white space and comments
    Null,
    Bool,
    Number,
    String,
    Array,
    Object,
};

struct Member;

// One value; offsets index the text that was read.
struct Value {
    Kind kind = Kind::None;
    std::size_t begin = 0;  // the first byte (an object's "{", a string's opening quote)
    std::size_t end = 0;    // one past the last (past an object's "}")
    bool boolean = false;
    // As the editor reads it: the nearest double, past a double's range an
    // infinity ("1e999") or zero ("1e-999").
    double number = 0;
    std::string text;              // a string's value, escapes read
    std::vector<Value> items;      // an array's values
    std::vector<Member> members;   // an object's members, in text order, a repeated key each time

    // The member an object's reader takes for `key`: the last that names it.
    const Member* last(std::string_view key) const;
};

struct Member {
    std::string key;              // escapes read
    std::size_t key_begin = 0;    // the key's opening quote
    std::optional<std::size_t> comma;  // the comma after the value, when one follows
    Value value;
};

// The text as one value, white space and comments around it allowed; a
// byte-order mark only as the very first bytes. Only space, tab, CR and LF
// are white space, as in the editor's scanner. An escaped lone surrogate
// reads as U+FFFD, the character the editor's UTF-8 form gives it. Nothing
// when the text is not JSONC (a stray character, an unclosed string or
// comment, a control character or line break inside a string, a bad escape
// or number, a missing or doubled comma, nesting past 256 levels); a value
// of kind None when it holds no value.
std::optional<Value> read(std::string_view text);

// What the editor's settings tree holds at a dotted name such as
// "claudeCode.claudeProcessWrapper". The editor takes each top-level key
// once, where it first appears, with the value of its last member; it then
// splits every key at its dots into a path of objects, so a key without a
// dot below the first ("claudeCode") replaces the whole object a dotted key
// before it built, and a dotted key after it ("claudeCode.x") sets one
// member inside that object. A dotted key below null, a string, a number, a
// boolean or an array is ignored, as the editor ignores it. Keys nested in
// the file's objects are not split.
struct Setting {
    enum class State : std::uint8_t {
        Absent,  // nothing there: the editor takes the setting's default
        Value,   // one value of the file: `value`
        Built,   // an object the editor assembled from dotted keys
    };
    State state = State::Absent;
    const Value* value = nullptr;
};
Setting setting(const Value& top, std::string_view name);

// Where a member sits: its object and its index there.
struct Place {
    const Value* object = nullptr;
    std::size_t index = 0;
    const Member& member() const { return object->members[index]; }
};

// Every member of the top-level object that writes `name`, read or not: a
// top-level key that is the whole name, or one that is its leading parts
// holding an object whose nested members spell the rest one part each
// ("claudeCode": {"claudeProcessWrapper": ...}). In text order.
std::vector<Place> members_named(const Value& top, std::string_view name);

}  // namespace vorlo::jsonc
