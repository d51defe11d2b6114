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
#include <memory>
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
// "claudeCode.claudeProcessWrapper", as an extension reads it. The editor
// reads the file into JavaScript objects: a key counts once, where it first
// appears, with the value of its last member; keys that are array indices
// ("0", "12") come first, in numeric order; a "__proto__" member becomes the
// object's prototype, so at the top level its object's keys follow the
// file's own (those the file does not name itself). It then splits every
// top-level key at its dots into a path of objects: a key without a dot
// below the first ("claudeCode") replaces the whole object a dotted key
// before it built, and a dotted key after it ("claudeCode.x") sets one
// member inside that object, or one item of an array by its index. A dotted
// key below null, a string, a number or a boolean is ignored, and so is one
// that names anything but an index below an array, or the prototype of an
// object of the file: the extension gets the tree as JSON, where neither
// exists. Keys nested in the file's objects are not split. Building and
// reading the tree takes time and memory in proportion to the file.
struct Setting {
    enum class State : std::uint8_t {
        Absent,  // nothing there: the editor takes the setting's default
        Value,   // one value of the file, as written: `value`
        Built,   // something the editor assembled: an object or array of the file a dotted key changed, or
                 // one made for dotted keys
    };
    State state = State::Absent;
    const Value* value = nullptr;
};
Setting setting(const Value& top, std::string_view name);

// The tree built once for many names of one file; `top` must outlive it.
class Settings {
public:
    explicit Settings(const Value& top);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    Setting at(std::string_view name) const;

private:
    friend Setting setting(const Value& top, std::string_view name);
    struct Tree;
    std::unique_ptr<Tree> tree_;
};

// Where a member sits: its object and its index there.
struct Place {
    const Value* object = nullptr;
    std::size_t index = 0;
    const Member& member() const { return object->members[index]; }
};

// Every member of the top-level object, or of an object a top-level
// "__proto__" member holds (and so on down their own), that writes `name`,
// read or not: a key that is the whole name, or one that is its leading
// parts holding an object whose nested members spell the rest one part each
// ("claudeCode": {"claudeProcessWrapper": ...}). The top level's in text
// order, then each prototype object's.
std::vector<Place> members_named(const Value& top, std::string_view name);

}  // namespace vorlo::jsonc
