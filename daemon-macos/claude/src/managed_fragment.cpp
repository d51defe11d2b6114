// The fragment on disk: reading settings files, writing the fragment with its
// hash record, checking it and taking this system's entries out again.
#include <algorithm>

#include "base/text.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "ipc/strict_json.hpp"
#include "managed_plist.hpp"

namespace vorlo::managed {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps the fragment and two records in the state folder in step: the hash of the bytes last
// written and the API base they were written with. write_fragment compares the present file with
// the hash, merges our values in, writes all three files and runs verify on what it reads back.
// remove_fragment takes out only entries it recognises as ours, then drops both records. Every
// settings file is parsed by parse_settings, so callers work on a JSON object or get a failure.
constexpr std::uint32_t kFragmentMode = 0644;
constexpr std::uint32_t kRecordMode = 0600;

Fail unsafe(std::string text) { return Fail("CODE_MANAGED_FILE_UNSAFE", std::move(text)); }
Fail not_effective(std::string text) { return Fail("CODE_MANAGED_POLICY_NOT_EFFECTIVE", std::move(text)); }

// The record as written, or nothing when it cannot be read; white space
// around the digits is not part of it.
std::optional<std::string> read_record(const Sys& sys, const fs::path& path) {
    auto text = sys.read_string(path);
    if (!text) return std::nullopt;
    return std::string(text::trim_unicode(*text));
}

}  // namespace

fs::path hash_record(const Layout& layout) { return layout.state_dir() / "code-managed.installed.sha256"; }
fs::path api_base_record(const Layout& layout) { return layout.state_dir() / "code-managed.api-base"; }

namespace {

// A settings file's bytes as one JSON object.
Result<json, Fail> parse_settings(const fs::path& path, const Result<std::string, Fail>& bytes) {
    // The read's result comes in unopened, so a failed read and a failed parse end in the same
    // failure code.
    if (!bytes) return unexpected(unsafe(bytes.error().text));
    std::optional<json> value;
    if (path.extension() == ".plist") {
        value = plist_settings_to_json(*bytes);
    } else {
        if (auto parsed = strict_json::parse(*bytes, strict_json::kLenient)) value = std::move(*parsed);
    }
    // Valid JSON that is not an object, such as [], is refused too; callers look up members
    // without testing the type again.
    if (!value || !value->is_object()) return unexpected(unsafe(path_text(path)));
    return std::move(*value);
}

}  // namespace

Result<json, Fail> read_settings_file(Sys& sys, const fs::path& path) {
    // An absent file is to be ruled out with sys.exists first where absence is acceptable, as the
    // callers here do.
    if (!sys.is_regular_file(path)) return unexpected(unsafe(path_text(path) + " is not a regular file"));
    return parse_settings(path, sys.read(path));
}

Result<json, Fail> write_fragment(Sys& sys, const Layout& layout, const ManagedValues& values) {
    const fs::path fragment = Layout::fragment();
    const fs::path record = hash_record(layout);

    std::optional<json> existing;
    if (sys.exists(fragment)) {
        // A link or folder in the fragment's place is refused before anything
        // is read through it.
        if (!sys.is_regular_file(fragment))
            return unexpected(unsafe(path_text(fragment) + " is not a regular file"));
        auto bytes = sys.read(fragment);
        if (!bytes) return unexpected(unsafe(bytes.error().text));
        // The hash covers raw bytes, so even a changed blank since our last write is refused. With
        // no readable record there is nothing to compare, and the present file goes on to the
        // merge.
        if (auto digest = read_record(sys, record); digest && *digest != sys::sha256_hex(*bytes))
            return unexpected(Fail("CODE_MANAGED_CONCURRENT_MODIFICATION", path_text(fragment)));
        VORLO_TRY(existing, read_settings_file(sys, fragment));
    }

    // Merging and serialising come before the first write, so a failure in either leaves the disk
    // as it was.
    VORLO_TRY(json merged, merge(existing, values));
    VORLO_TRY(const std::string bytes, fragment_bytes(merged));

    VORLO_TRY_VOID(sys.ensure_shared_dir(Layout::code_managed_dir()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), Layout::kStateDirMode, Owner::root_wheel()));
    // The fragment goes before its hash. The other way round, a failed fragment write would leave
    // a hash that the old file does not match, and the next run would refuse it as modified.
    VORLO_TRY_VOID(sys.write_atomic(fragment, bytes, kFragmentMode, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.write_atomic(record, sys::sha256_hex(bytes), kRecordMode, Owner::root_wheel()));
    // Status and uninstall judge the fragment by the API base it was written
    // with, which may be the user's own rather than the default.
    VORLO_TRY_VOID(sys.write_atomic(api_base_record(layout), values.api_base, kRecordMode, Owner::root_wheel()));

    // The check is skipped when read_back gives nothing. When verify fails, the caller gets the
    // error but the files written above stay in place.
    if (auto written = sys.read_back(fragment)) {
        VORLO_TRY(const json back, parse_settings(fragment, *written));
        VORLO_TRY_VOID(verify(back, values));
    }
    sys.step("managed fragment " + path_text(fragment) + ": env (" +
             (values.direct ? std::string("no proxy: isolation off") : "proxy 127.0.0.1:" + std::to_string(values.port)) +
             ") + 6 protection deny rules");
    return merged;
}

Result<void, Fail> verify(const json& settings, const ManagedValues& values) {
    std::vector<std::string> deny;
    const json* permissions = nullptr;
    if (settings.is_object())
        if (auto it = settings.find("permissions"); it != settings.end() && it->is_object()) permissions = &*it;
    if (permissions)
        if (auto it = permissions->find("deny"); it != permissions->end() && it->is_array())
            for (const auto& d : *it)
                if (d.is_string()) deny.push_back(d.get<std::string>());

    // Rules are compared as whole strings and in any order. Further rules from others are
    // accepted, unless they are retired ones; missing permissions leave the list empty, so the
    // first rule is reported missing.
    for (const auto& rule : deny_rules())
        if (std::find(deny.begin(), deny.end(), rule) == deny.end())
            return unexpected(not_effective("missing deny rule " + rule));
    for (const auto& d : deny)
        if (is_retired_deny_rule(d)) return unexpected(not_effective("retired deny rule present"));

    if (permissions) {
        // Only the exact string "disable" fails here; an absent key or another value passes.
        if (auto it = permissions->find("disableBypassPermissionsMode");
            it != permissions->end() && *it == "disable")
            return unexpected(not_effective("bypass disabled"));
        if (auto it = permissions->find("additionalDirectories"); it != permissions->end() && it->is_array())
            for (const auto& d : *it)
                if (d == "~/") return unexpected(not_effective("~/ grant"));
    }
    if (auto it = settings.find("sandbox"); it != settings.end() && sandbox_is_ours(*it, values.port))
        return unexpected(not_effective("sandbox of ours"));

    const json* env = nullptr;
    // An env that is not an object counts as missing, so each key we own a value for then fails
    // below.
    if (auto it = settings.find("env"); it != settings.end() && it->is_object()) env = &*it;
    for (auto key : kEnvKeys) {
        const auto owned = values.owned_value(key);
        const json* member = nullptr;
        // An owned value must be there as a JSON string with the same text: a number 1 does not
        // meet an owned "1".
        if (env)
            if (auto it = env->find(std::string(key)); it != env->end()) member = &*it;
        // A key left out while isolation is off must be absent.
        const bool good = owned ? member && member->is_string() && member->get_ref<const std::string&>() == *owned
                                : member == nullptr;
        if (!good) return unexpected(not_effective("env." + std::string(key)));
    }
    return {};
}

Result<void, Fail> remove_fragment(Sys& sys, const Layout& layout, const ManagedValues& values) {
    const fs::path fragment = Layout::fragment();
    if (sys.exists(fragment)) {
        VORLO_TRY(json doc, read_settings_file(sys, fragment));

        if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
            for (auto key : kEnvKeys) {
                auto it = env->find(std::string(key));
                if (it == env->end()) continue;
                auto text = as_str(*it);
                // A key whose text is not known as ours belongs to someone else and stays.
                if (text && values.owned_value_known(key, *text)) env->erase(it);
            }
        }
        if (auto perms = doc.find("permissions"); perms != doc.end() && perms->is_object()) {
            if (auto deny = perms->find("deny"); deny != perms->end() && deny->is_array()) {
                const auto& ours = deny_rules();
                json kept = json::array();
                // Builds a new list instead of erasing while walking: others' entries keep their
                // order, non-strings included, and repeats of our rules all go. With R ours, ["A",
                // R, 7, R] becomes ["A", 7].
                for (const auto& d : *deny)
                    if (!d.is_string() || std::find(ours.begin(), ours.end(), d.get<std::string>()) == ours.end())
                        kept.push_back(d);
                *deny = std::move(kept);
            }
        }
        // Empties go from the inside out. {"permissions": {"deny": []}} loses deny, then
        // permissions, which leaves the document empty, and the file itself is removed below.
        for (const char* name : {"env", "permissions"}) {
            auto it = doc.find(name);
            if (it == doc.end() || !it->is_object()) continue;
            if (auto deny = it->find("deny"); deny != it->end() && deny->is_array() && deny->empty()) it->erase(deny);
            if (it->empty()) doc.erase(it);
        }

        if (doc.empty()) {
            VORLO_TRY_VOID(sys.remove_file(fragment));
        } else {
            VORLO_TRY(const std::string bytes, fragment_bytes(doc));
            VORLO_TRY_VOID(sys.write_atomic(fragment, bytes, kFragmentMode, Owner::root_wheel()));
        }
        sys.step("managed fragment " + path_text(fragment) + ": this package's keys removed");
    }
    // Runs even when the fragment is already gone. A fragment rewritten above no longer matches
    // the recorded hash, so keeping the record would make a later write_fragment refuse the file.
    VORLO_TRY_VOID(sys.remove_file(hash_record(layout)));
    // After this recorded_api_base gives the default, so a caller that needs the recorded base for
    // its values has to read it before the removal.
    return sys.remove_file(api_base_record(layout));
}

std::string recorded_api_base(const Sys& sys, const Layout& layout) {
    auto text = read_record(sys, api_base_record(layout));
    // A record of white space alone is empty after trimming and gives the default, like a missing
    // one.
    if (!text || text->empty()) return std::string(kDefaultApiBase);
    return std::move(*text);
}

}  // namespace vorlo::managed
