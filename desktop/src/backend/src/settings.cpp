/*
 * Holds the app's settings in memory, keeps them in one JSON file and converts between the two.
 * One table ties each key to its name, and both the file text and the interface's answer are built
 * from it. The store reads the file once when it is made and stays on the defaults if that fails.
 * A change goes through a copy: convert, write the file, then publish the copy in memory. One
 * mutex orders the writers through the file write, the other guards the record for short moments;
 * where both are held, the writers' one is taken first.
 */
#include "backend/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app_files.hpp"
#include "backend/wire_readers.hpp"
#include "ipc/api_base.hpp"
#include "ipc/names.hpp"
#include "ipc/record_io.hpp"
#include "os/files.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Each key's name in the file, in the interface's answers and in the
// commands' arguments: one row per key, in the enum's order.
struct KeyRow {
    SettingKey key;
    const char* name;
};
constexpr KeyRow kKeys[] = {
    {SettingKey::Language, "language"},
    {SettingKey::Autostart, "autostart"},
    {SettingKey::AllowLocalPorts, "allow_local_ports"},
    {SettingKey::CustomApiBase, "custom_api_base"},
    {SettingKey::EnhancedProtection, "enhanced_protection"},
    {SettingKey::TrayColorIcons, "tray_color_icons"},
    {SettingKey::PreferredSurface, "preferred_surface"},
};

// Runs at compile time. Names are looked up by using the enum's value as an index into kKeys, so a
// row out of place would give a key another key's name.
constexpr bool rows_in_key_order() {
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (kKeys[i].key != static_cast<SettingKey>(i)) return false;
    return true;
}
// The size is measured against the last enumerator, so a key added after PreferredSurface needs
// both its row and this bound changed.
static_assert(std::size(kKeys) == static_cast<std::size_t>(SettingKey::PreferredSurface) + 1 && rows_in_key_order(),
              "one row per setting key, in the enum's order");

// Language is read by its own rule (two English names), so it travels
// through the field table wrapped.
struct LanguageField {
    Language value = Language::ZhCn;
    static Result<LanguageField> from_value(const json& v) {
        auto lang = app_wire::read_language(v);
        if (!lang) return err(lang.error());
        return LanguageField{*lang};
    }
};

// J is json, which sorts its keys, or ordered_json, which keeps the order of insertion; one
// conversion serves both.
template <class J>
J value_in_file_form(const Settings& s, SettingKey key) {
    switch (key) {
        case SettingKey::Language: return J(std::string(language::name(s.language)));
        case SettingKey::Autostart: return J(s.autostart);
        case SettingKey::AllowLocalPorts: {
            J ports = J::array();
            for (auto p : s.allow_local_ports) ports.push_back(p);
            return ports;
        }
        // No custom base is written as null, which convert() takes back as "clear it".
        case SettingKey::CustomApiBase: return s.custom_api_base ? J(*s.custom_api_base) : J(nullptr);
        case SettingKey::EnhancedProtection: return J(s.enhanced_protection);
        case SettingKey::TrayColorIcons: return J(s.tray_color_icons);
        case SettingKey::PreferredSurface: return J(std::string(wire::name_of(s.preferred_surface)));
    }
    return J(nullptr);
}

template <class J>
J settings_object(const Settings& s) {
    J out = J::object();
    // With ordered_json the order of kKeys becomes the order of the fields in the file.
    for (const KeyRow& row : kKeys) out[std::string(row.name)] = value_in_file_form<J>(s, row.key);
    return out;
}

Result<bool> to_bool(const json& v) {
    if (!v.is_boolean()) return err("invalid type: expected a boolean");
    return v.get<bool>();
}

// Gives a sorted list without duplicates: [8080, 80, 8080] becomes [80, 8080]. One bad entry or a
// 0 refuses the whole list.
Result<std::vector<std::uint16_t>> to_ports(const json& v) {
    if (!v.is_array()) return err("invalid type: expected an array of ports");
    std::vector<std::uint16_t> ports;
    for (const auto& e : v) {
        auto n = record_io::read_value<std::uint16_t>(e);
        if (!n) return err(n.error());
        ports.push_back(*n);
    }
    if (std::find(ports.begin(), ports.end(), 0) != ports.end()) return err("port 0 is not a local port");
    // Sorting has to come first, since std::unique only drops equal neighbours.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// Converts `value` for `key` into `s`; on failure `s` is untouched.
Result<void> convert(Settings& s, SettingKey key, const json& value) {
    switch (key) {
        case SettingKey::Language: {
            auto lang = app_wire::read_language(value);
            if (!lang) return err(lang.error());
            s.language = *lang;
            return {};
        }
        // The three switches share one check; the conditional below picks the field that is
        // assigned.
        case SettingKey::Autostart:
        case SettingKey::EnhancedProtection:
        case SettingKey::TrayColorIcons: {
            auto b = to_bool(value);
            if (!b) return err(b.error());
            (key == SettingKey::Autostart            ? s.autostart
             : key == SettingKey::EnhancedProtection ? s.enhanced_protection
                                                     : s.tray_color_icons) = *b;
            return {};
        }
        case SettingKey::AllowLocalPorts: {
            auto ports = to_ports(value);
            if (!ports) return err(ports.error());
            s.allow_local_ports = std::move(*ports);
            return {};
        }
        case SettingKey::CustomApiBase:
            if (value.is_null()) {
                s.custom_api_base.reset();
                return {};
            }
            if (!value.is_string()) return err("invalid type: expected a string or null");
            // The check only decides whether the text is accepted. What gets stored is the text as
            // it was typed.
            if (auto base = api_base::check_typed(value.get_ref<const std::string&>()); !base)
                return err(base.error());
            s.custom_api_base = value.get<std::string>();
            return {};
        case SettingKey::PreferredSurface: {
            auto id = record_io::read_value<SurfaceId>(value);
            if (!id) return err(id.error());
            s.preferred_surface = *id;
            return {};
        }
    }
    // Reached only by a key value outside the enum, since each case above returns.
    return err("unknown setting");
}

std::string system_error_text(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// The whole file through a temporary beside it and a rename.
Result<void> write_file(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // A folder that already exists is not an error here.
    if (ec) return err("create folder: " + ec.message());
    // Cleared before the write makes a temporary of its own.
    os::remove_stale_temps(file);
    if (auto w = os::write_file_atomic(file, text); !w)
        return err(system_error_text(w.error().code.c_str(), w.error().err));
    return {};
}

}  // namespace

json Settings::to_json() const { return settings_object<json>(*this); }

std::string Settings::to_file_text() const {
    // Two-space indent with non-ASCII text left as it is. Bytes that are not valid UTF-8 are
    // replaced, where the default handler would throw.
    return settings_object<ordered_json>(*this).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Settings> Settings::from_file_text(std::string_view text) {
    auto v = app_wire::parse_record(text);
    if (!v) return err(v.error());
    Settings s;
    LanguageField lang;
    record_io::Fields f;
    auto key = [](SettingKey k) { return kKeys[static_cast<std::size_t>(k)].name; };
    // Every field must be present except the custom API base, so a file without that one still
    // loads.
    f.required(key(SettingKey::Language), lang)
        .required(key(SettingKey::Autostart), s.autostart)
        .required(key(SettingKey::AllowLocalPorts), s.allow_local_ports)
        .optional(key(SettingKey::CustomApiBase), s.custom_api_base)
        .required(key(SettingKey::EnhancedProtection), s.enhanced_protection)
        .required(key(SettingKey::TrayColorIcons), s.tray_color_icons)
        .required(key(SettingKey::PreferredSurface), s.preferred_surface);
    if (auto r = f.read(*v); !r) return err(r.error());
    // The language was read into its wrapper, so it has to be copied over once all fields are in.
    s.language = lang.value;
    return s;
}

namespace setting_key {

std::optional<SettingKey> from_name(std::string_view name) {
    for (const KeyRow& row : kKeys) {
        if (row.name == name) return row.key;
    }
    return std::nullopt;
}

// Indexing by the enum's value relies on the static_assert above.
std::string_view name(SettingKey key) { return kKeys[static_cast<std::size_t>(key)].name; }

}  // namespace setting_key

// Text that can't be read and text that doesn't parse both leave the default settings in place; a
// record is taken whole or not at all.
SettingsStore::SettingsStore(std::filesystem::path file) : path_(std::move(file)) {
    if (auto text = app_files::read_small(path_)) {
        if (auto s = Settings::from_file_text(*text)) settings_ = std::move(*s);
    }
}

Language SettingsStore::language() const {
    std::lock_guard lock(mutex_);
    return settings_.language;
}

// Returns a copy made under the lock, so callers work on it without holding the mutex.
Settings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

json SettingsStore::to_json() const { return snapshot().to_json(); }

json SettingsStore::value_of(SettingKey key) const { return value_in_file_form<json>(snapshot(), key); }

Result<Settings> SettingsStore::set(SettingKey key, const json& value) {
    // Writers take turns, so the record each one changes is the one the last
    // write left; readers keep seeing the old value until the file holds the
    // new one, and a write that fails changes nothing, so what the app shows
    // is what the next start reads.
    std::lock_guard write(write_mutex_);
    // snapshot() locks and releases mutex_ on its own, so the file is written without it and
    // readers don't wait for the disk.
    Settings next = snapshot();
    if (auto r = convert(next, key, value); !r) return err(r.error());
    if (auto w = write_file(path_, next.to_file_text()); !w) return err(w.error());
    {
        std::lock_guard lock(mutex_);
        // Copied and not moved, because `next` is also the return value.
        settings_ = next;
    }
    return next;
}

// Takes the writers' mutex first, so a set() in progress can't put the file back after it is
// removed.
void SettingsStore::forget() {
    std::lock_guard write(write_mutex_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::lock_guard lock(mutex_);
    // The language in use outlives the reset, but in memory only: the removed file no longer holds
    // it.
    const Language language = settings_.language;
    settings_ = Settings{};
    settings_.language = language;
}

}  // namespace vorlo
