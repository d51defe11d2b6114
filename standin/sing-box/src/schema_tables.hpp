#pragma once
// The engine's configuration schema as data: the fields of each object, the
// enumerations and the typed families, as sing-box 1.13 reads them. The
// checks that walk a document against these tables are in schema.cpp.
#include <string_view>
#include <vector>

namespace standin::schema::tables {

using sv = std::string_view;

// How a value is read; `ref` of a field names its enumeration, object, family
// or refusal text.
enum class Kind {
    Any,           // not modelled here: any value
    Bool,
    Text,
    Enum,          // a text out of the enumeration `ref`
    U8,
    U16,
    U32,
    Int,
    Duration,      // "300ms", "5s", "1h30m"
    Listable,      // a text or a list of texts
    Network,       // listable, each "tcp" or "udp"
    Prefixes,      // listable, each strict CIDR text
    PortRanges,    // listable, each "low:high"
    Headers,       // an object of texts or lists of texts
    Object,        // the object `ref`
    Objects,       // a list of objects `ref`
    Typed,         // one object of the family `ref`, chosen by its "type"
    TypedList,     // a list of those
    Rules,         // route rules: match fields plus the fields of their action
    Resolver,      // a server tag, or the object "domain_resolver"
    BoolOrObject,  // true/false, or the object `ref`
    Bytes,         // a list of numbers 0..255
    ShortId,       // hex text of whole bytes, at most 8
    Removed,       // refused on 1.13 with the text `ref`
};

struct Field {
    sv key;
    Kind kind;
    sv ref = {};
};

struct Object {
    sv name;
    std::vector<sv> bases;  // objects whose fields this one shares
    std::vector<Field> fields;
};

struct Enum {
    sv name;
    sv refusal;  // the engine's text before the value
    std::vector<sv> values;
};

// Objects chosen by "type": "<family>/<type>". Types the engine knows but these
// tables do not describe are checked for their type only.
struct Family {
    sv name;
    sv what;
    std::vector<sv> unmodelled;
};

extern const std::vector<Enum> kEnums;
extern const std::vector<Family> kFamilies;
extern const std::vector<Object> kObjects;

}  // namespace standin::schema::tables
