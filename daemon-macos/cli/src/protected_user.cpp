// Who the daemon protects, and recording it in the receipt after an install.
#include <sys/stat.h>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/cli/cli.hpp"
#include "ipc/strict_json.hpp"
#include "os/files.hpp"

namespace vorlo::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kStaffGid = 20;
constexpr std::uint64_t kReceiptCap = 1u << 20;

// A real path inside the fixture root, or itself.
fs::path under_root(const std::optional<fs::path>& root, const fs::path& real) {
    // Without a root, and for a relative path, nothing is moved.
    if (!root || real.is_relative()) return real;
    // The leading slash has to go, because joining an absolute path with "/" would discard the
    // root. With root /tmp/fx, /Users/u becomes /tmp/fx/Users/u.
    return *root / real.relative_path();
}

// A value of the wrong type counts as missing, so the caller moves on to its next source. An empty
// string is still a string and is returned.
std::optional<std::string> text_key(const std::optional<nlohmann::json>& doc, const char* key) {
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint32_t> id_key(const std::optional<nlohmann::json>& doc, const char* key) {
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(key);
    if (it == doc->end()) return std::nullopt;
    // Tested first because is_number_integer is also true for unsigned values. The signed branch
    // then takes negative numbers, which are refused. 4294967296 is one too large and gives
    // nothing, as does 501.0, a floating-point number.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= 4294967295u) return static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= 4294967295) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

}  // namespace

SysUser resolve_user(const Args& args, const std::optional<nlohmann::json>& receipt, const UserSources& sources) {
    SysUser u;
    // An option that was given wins even when its value is empty, since only its presence is
    // tested.
    u.name = args.user ? *args.user : text_key(receipt, "user") ? *text_key(receipt, "user")
                                                                : sources.env_user.value_or("unknown");
    u.home = args.home ? *args.home : text_key(receipt, "home") ? *text_key(receipt, "home")
                                                                : sources.env_home.value_or("/var/empty");
    std::optional<std::uint32_t> uid = args.uid ? args.uid : id_key(receipt, "uid");
    std::optional<std::uint32_t> gid = args.gid ? args.gid : id_key(receipt, "gid_user");
    // The home folder is looked at only when an id is still missing, and fills only the missing
    // one: a receipt with uid 501 and no "gid_user" keeps 501 and takes the folder's group.
    if (!uid || !gid) {
        struct stat st {};
        const bool seen = ::stat(under_root(sources.root, u.home).c_str(), &st) == 0;
        if (!uid) uid = seen ? static_cast<std::uint32_t>(st.st_uid) : sources.euid;
        if (!gid) gid = seen ? static_cast<std::uint32_t>(st.st_gid) : kStaffGid;
    }
    u.uid = *uid;
    u.gid = *gid;
    return u;
}

fs::path receipt_doc_path(const std::optional<fs::path>& root, std::string_view id) {
    // The id becomes a folder name here without a check, so run_cli validates it first.
    return under_root(root, fs::path("/Library/Application Support/Brenmoor") / std::string(id) / "install.json");
}

std::optional<nlohmann::json> read_receipt_doc(const std::optional<fs::path>& root, std::string_view id) {
    auto bytes = os::read_file(receipt_doc_path(root, id), kReceiptCap);
    if (!bytes) return std::nullopt;
    auto doc = strict_json::parse(*bytes, strict_json::kLenient);
    if (!doc) return std::nullopt;
    // The document may be any JSON value; text_key and id_key test for an object themselves.
    return std::move(*doc);
}

void record_user(Sys& sys, const Layout& layout) {
    // A plan wrote no receipt, so there is none to add the user to.
    const auto written = sys.read_back(layout.receipt());
    // The first test is a failed read, the second a read that found no receipt.
    if (!written || !*written) return;
    auto parsed = strict_json::parse(**written, strict_json::kLenient);
    if (!parsed) return;
    nlohmann::json doc = std::move(*parsed);
    // The install writes an object; anything else is replaced by one.
    if (!doc.is_object()) doc = nlohmann::json::object();
    // These are the keys resolve_user looks up, so later commands can leave out the user options.
    // Assigning replaces older values and leaves the install's other keys in place.
    doc["user"] = sys.user();
    // A home path can hold any bytes, while a JSON string has to be UTF-8.
    doc["home"] = text::utf8_lossy(sys.home());
    doc["uid"] = sys.uid();
    doc["gid_user"] = sys.gid();
    // nlohmann::json keeps every object's keys sorted.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)sys.write_atomic(layout.receipt(), text, 0600, Owner::root_wheel());
}

}  // namespace vorlo::cli
