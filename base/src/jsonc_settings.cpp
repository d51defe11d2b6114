// The editor's settings tree, as far as a lookup needs it. The editor (VS
// Code's configuration model) reads the file into JavaScript objects, sets
// every top-level key into a tree with its dots as a path (the file's
// objects are walked into and changed in place, objects of the tree's own
// have no prototype), and sends the tree to the extension host as JSON.
// Nodes live in one vector and reach each other by index through two hash
// tables, so neither a deep dotted key nor many keys cost more than their
// bytes, and nothing is freed by recursion.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/jsonc.hpp"
#include "base/text.hpp"

namespace vorlo::jsonc {

namespace {

constexpr std::string_view kProto = "__proto__";

// A name JavaScript takes for an array index: a decimal without a leading
// zero, at most 2^32 - 2.
std::optional<std::uint32_t> array_index(std::string_view s) {
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFEu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// What a plain object of the file holds through its prototype: functions,
// which a dotted key cannot walk into.
bool object_builtin(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "constructor",      "hasOwnProperty",       "isPrototypeOf",    "propertyIsEnumerable",
        "toString",         "toLocaleString",       "valueOf",          "__defineGetter__",
        "__defineSetter__", "__lookupGetter__",     "__lookupSetter__",
    };
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::uint64_t item_key(std::uint32_t parent, std::uint32_t index) {
    return (static_cast<std::uint64_t>(parent) << 32) | index;
}

}  // namespace

struct Settings::Tree {
    struct Key {
        std::uint32_t parent;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        // Not noexcept, so the tables keep each hash and a long bucket is
        // walked without hashing its names again.
        std::size_t operator()(const Key& k) const {
            return std::hash<std::string_view>{}(k.name) * 31 + k.parent;
        }
    };
    struct Node {
        const Value* base = nullptr;  // the file's value it began as; null for an object of the tree's own
        bool changed = false;         // a file's object or array a dotted key changed
        bool indexed = false;         // a file object's members are in `children`
        bool opaque = false;          // an array whose length a key set: what it holds is not known here
        std::uint32_t length = 0;     // a changed array's length
    };
    std::vector<Node> nodes;
    std::unordered_map<Key, std::uint32_t, KeyHash> children;
    std::unordered_map<std::uint64_t, std::uint32_t> items;
    std::deque<std::string> names;  // the index names of an array a "__proto__" member holds

    using Keep = std::function<bool(std::string_view)>;

    Tree(const Value& top, const Keep& keep) {
        nodes.emplace_back();  // the root, of the tree's own
        if (top.kind != Kind::Object) return;
        const auto keys = top_keys(top, keep);
        // Most keys add a node or two: room made once rather than rehashed.
        nodes.reserve(2 * keys.size() + 1);
        children.reserve(2 * keys.size());
        for (const auto& [key, value] : keys) place(key, value);
    }

    std::uint32_t add(const Value* base) {
        nodes.push_back(Node{base});
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    // A file's object as JavaScript holds it: each key once, where it first
    // appears, with its last member's value; the array indices first, in
    // numeric order. "__proto__" is no key of it.
    static std::vector<std::pair<std::string_view, const Value*>> own_keys(const Value& object, const Keep& keep) {
        std::vector<std::pair<std::string_view, const Value*>> out;
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(object.members.size());
        for (const auto& m : object.members) {
            if (m.key == kProto || !keep(m.key)) continue;
            auto [it, fresh] = seen.try_emplace(m.key, out.size());
            if (fresh) {
                out.emplace_back(m.key, &m.value);
            } else {
                out[it->second].second = &m.value;
            }
        }
        std::stable_partition(out.begin(), out.end(), [](const auto& e) { return array_index(e.first).has_value(); });
        const auto numbered = std::find_if(out.begin(), out.end(), [](const auto& e) { return !array_index(e.first); });
        std::sort(out.begin(), numbered, [](const auto& a, const auto& b) { return *array_index(a.first) < *array_index(b.first); });
        return out;
    }

    // The prototype a "__proto__" member gives: the last whose value is an
    // object, an array or null (a null ends the chain); JavaScript ignores
    // any other value there.
    static const Value* prototype(const Value& object) {
        const Value* out = nullptr;
        for (const auto& m : object.members) {
            if (m.key != kProto) continue;
            const Kind k = m.value.kind;
            if (k == Kind::Object || k == Kind::Array) out = &m.value;
            if (k == Kind::Null) out = nullptr;
        }
        return out;
    }

    // The top-level keys `keep` takes, in the order the editor sets them:
    // the file's own, then those of its prototype chain that no earlier
    // level names.
    std::vector<std::pair<std::string_view, const Value*>> top_keys(const Value& top, const Keep& keep) {
        std::vector<std::pair<std::string_view, const Value*>> out = own_keys(top, keep);
        std::unordered_set<std::string_view> seen;
        for (const Value* level = prototype(top); level; level = level->kind == Kind::Object ? prototype(*level) : nullptr) {
            if (seen.empty())
                for (const auto& k : out) seen.insert(k.first);
            std::vector<std::pair<std::string_view, const Value*>> keys;
            if (level->kind == Kind::Object) {
                keys = own_keys(*level, keep);
            } else {
                for (std::size_t i = 0; i < level->items.size(); ++i) {
                    const std::string& index = names.emplace_back(std::to_string(i));
                    if (keep(index)) keys.emplace_back(index, &level->items[i]);
                }
            }
            for (const auto& k : keys)
                if (seen.insert(k.first).second) out.push_back(k);
        }
        return out;
    }

    void index(std::uint32_t n) {
        if (nodes[n].indexed) return;
        nodes[n].indexed = true;
        for (const auto& m : nodes[n].base->members) {
            if (m.key == kProto) continue;
            const auto it = children.find({n, m.key});
            if (it == children.end()) {
                const std::uint32_t id = add(&m.value);
                children.emplace(Key{n, m.key}, id);
            } else {
                nodes[it->second].base = &m.value;
            }
        }
    }

    enum class Walk : std::uint8_t { Found, Missing, Blocked };
    struct Step {
        Walk walk;
        std::uint32_t id = 0;
    };

    // What `part` names below node `n` while a key is being set.
    Step child(std::uint32_t n, std::string_view part) {
        const Node x = nodes[n];
        if (!x.base) {
            const auto it = children.find({n, part});
            return it == children.end() ? Step{Walk::Missing} : Step{Walk::Found, it->second};
        }
        if (x.base->kind == Kind::Object) {
            if (part == kProto) return {Walk::Blocked};
            index(n);
            const auto it = children.find({n, part});
            if (it != children.end()) return {Walk::Found, it->second};
            return {object_builtin(part) ? Walk::Blocked : Walk::Missing};
        }
        if (x.base->kind == Kind::Array) {
            // A named property of an array never reaches the extension, and
            // "length" is a number.
            const auto i = array_index(part);
            if (x.opaque || !i) return {Walk::Blocked};
            if (const auto it = items.find(item_key(n, *i)); it != items.end()) return {Walk::Found, it->second};
            if (*i < x.base->items.size()) {
                const std::uint32_t id = add(&x.base->items[*i]);
                items.emplace(item_key(n, *i), id);
                return {Walk::Found, id};
            }
            return {Walk::Missing};
        }
        return {Walk::Blocked};
    }

    // Sets `id` as what `name` holds in container `at`, which the key may
    // change (its path already marked).
    void attach(std::uint32_t at, std::string_view name, std::uint32_t id) {
        Node& x = nodes[at];
        if (x.base && x.base->kind == Kind::Array) {
            const std::uint32_t i = *array_index(name);
            items.insert_or_assign(item_key(at, i), id);
            x.length = std::max(x.length, i + 1);
            return;
        }
        if (x.base) index(at);
        children.insert_or_assign(Key{at, name}, id);
    }

    void mark(const std::vector<std::uint32_t>& path) {
        for (std::uint32_t n : path) {
            Node& x = nodes[n];
            if (!x.base || x.changed) continue;
            x.changed = true;
            if (x.base->kind == Kind::Array) x.length = static_cast<std::uint32_t>(x.base->items.size());
        }
    }

    // One top-level key set as the editor sets it: nothing changes until the
    // whole path is known to take it.
    void place(std::string_view key, const Value* value) {
        const std::vector<std::string_view> parts = text::split(key, '.');
        std::vector<std::uint32_t> path = {0};
        std::uint32_t at = 0;
        std::size_t p = 0;
        for (; p + 1 < parts.size(); ++p) {
            const Step s = child(at, parts[p]);
            if (s.walk == Walk::Blocked) return;
            if (s.walk == Walk::Missing) break;
            const Value* base = nodes[s.id].base;
            if (base && base->kind != Kind::Object && base->kind != Kind::Array) return;  // holds no members
            at = s.id;
            path.push_back(at);
        }
        const std::string_view last = parts.back();
        if (p + 1 == parts.size()) {
            const Value* base = nodes[at].base;
            if (base && base->kind == Kind::Object && last == kProto) return;  // a prototype, not a member
            if (base && base->kind == Kind::Array) {
                if (nodes[at].opaque) return;
                if (last == "length") {
                    mark(path);
                    nodes[at].opaque = true;
                    return;
                }
                if (!array_index(last)) return;
            }
        }
        mark(path);
        for (; p + 1 < parts.size(); ++p) {
            const std::uint32_t made = add(nullptr);
            attach(at, parts[p], made);
            at = made;
        }
        attach(at, last, add(value));
    }

    Setting at(std::string_view name) const {
        std::uint32_t n = 0;
        const Value* plain = nullptr;  // past the nodes: a value of the file nothing changed
        for (std::string_view part : text::split(name, '.')) {
            if (plain) {
                if (plain->kind == Kind::Object && part != kProto) {
                    const Member* m = plain->last(part);
                    if (!m) return {};
                    plain = &m->value;
                } else if (plain->kind == Kind::Array) {
                    const auto i = array_index(part);
                    if (!i || *i >= plain->items.size()) return {};
                    plain = &plain->items[*i];
                } else {
                    return {};
                }
                continue;
            }
            const Node& x = nodes[n];
            if (x.opaque) return {Setting::State::Built, nullptr};
            if (!x.base || (x.base->kind == Kind::Object && x.indexed)) {
                if (x.base && part == kProto) return {};
                const auto it = children.find({n, part});
                if (it == children.end()) return {};
                n = it->second;
            } else if (x.base->kind == Kind::Object) {
                if (part == kProto) return {};
                const Member* m = x.base->last(part);
                if (!m) return {};
                plain = &m->value;
            } else if (x.base->kind == Kind::Array) {
                const auto i = array_index(part);
                if (!i) return {};
                if (const auto it = items.find(item_key(n, *i)); it != items.end()) {
                    n = it->second;
                } else if (*i < x.base->items.size()) {
                    plain = &x.base->items[*i];
                } else if (x.changed && *i < x.length) {
                    return {Setting::State::Built, nullptr};  // a hole the extension gets as null
                } else {
                    return {};
                }
            } else {
                return {};
            }
        }
        if (plain) return {Setting::State::Value, plain};
        const Node& x = nodes[n];
        if (x.base && !x.changed && !x.opaque) return {Setting::State::Value, x.base};
        return {Setting::State::Built, nullptr};
    }
};

Settings::Settings(const Value& top) : tree_(std::make_unique<Tree>(top, [](std::string_view) { return true; })) {}
Settings::~Settings() = default;
Setting Settings::at(std::string_view name) const { return tree_->at(name); }

Setting setting(const Value& top, std::string_view name) {
    // Only a key on the name's path, or below it, can change what it holds:
    // one that leaves the path at some part changes objects above the name
    // or beside it, except in an array above it.
    auto on_path = [name](std::string_view key) {
        std::size_t k = 0, n = 0;  // where the current parts start
        for (;;) {
            const std::size_t k_end = std::min(key.find('.', k), key.size());
            const std::size_t n_end = std::min(name.find('.', n), name.size());
            const std::string_view kp = key.substr(k, k_end - k), np = name.substr(n, n_end - n);
            if (kp != np) {
                // Another item of an array above the name moves its length;
                // "length" sets it.
                return (array_index(kp) && array_index(np)) || (k_end == key.size() && kp == "length");
            }
            if (k_end == key.size() || n_end == name.size()) return true;
            k = k_end + 1;
            n = n_end + 1;
        }
    };
    if (top.kind != Kind::Object) return {};
    return Settings::Tree(top, on_path).at(name);
}

std::vector<Place> members_named(const Value& top, std::string_view name) {
    std::vector<Place> out;
    if (top.kind != Kind::Object) return out;
    const std::vector<std::string_view> parts = text::split(name, '.');
    // The top level, then the objects "__proto__" members hold, level by level.
    std::vector<const Value*> objects = {&top};
    for (std::size_t o = 0; o < objects.size(); ++o) {
        const Value& object = *objects[o];
        for (std::size_t i = 0; i < object.members.size(); ++i) {
            const Member& member = object.members[i];
            if (member.key == kProto) {
                if (member.value.kind == Kind::Object) objects.push_back(&member.value);
                continue;
            }
            // The parts the key spells, then one nested member per part.
            std::string joined;
            std::size_t used = 0;
            do {
                if (used) joined += '.';
                joined += parts[used++];
            } while (used < parts.size() && joined.size() < member.key.size());
            if (joined != member.key) continue;
            std::vector<Place> level = {{&object, i}};
            for (; used < parts.size() && !level.empty(); ++used) {
                std::vector<Place> next;
                for (const auto& p : level) {
                    const Value& v = p.member().value;
                    if (v.kind != Kind::Object) continue;
                    for (std::size_t j = 0; j < v.members.size(); ++j)
                        if (v.members[j].key == parts[used]) next.push_back({&v, j});
                }
                level = std::move(next);
            }
            out.insert(out.end(), level.begin(), level.end());
        }
    }
    return out;
}

}  // namespace vorlo::jsonc
