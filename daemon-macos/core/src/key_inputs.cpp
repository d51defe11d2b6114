// Key files as requests bring them (sent as content, or named by a path the
// daemon reads as the user), and "exit.detect_files", which lists the valid
// ones among them.
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "exit/identity.hpp"

namespace vorlo {

namespace {

// Without string content the input is still returned, carrying its name and a CONTENT_MISSING
// failure, so the caller decides what to do with it.
KeyFileInput from_content(std::string name, const nlohmann::json& content) {
    if (!content.is_string()) {
        // Copies the name before the return below moves it away.
        Fail missing{"CONTENT_MISSING", name};
        return {std::move(name), unexpected(std::move(missing))};
    }
    return {std::move(name), Secret(content.get_ref<const std::string&>())};
}

// The read needs the name, so it comes before the move; a failed read travels on in the result.
KeyFileInput from_path(const Sys& sys, std::string name) {
    auto bytes = exit::read_key_file(sys, name);
    return {std::move(name), std::move(bytes)};
}

}  // namespace

// Last path component: "/a/b.conf/" gives "b.conf", while "/" survives the loop and then gives "".
std::string daemon::key_file_name(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "." || name == "..") return "";
    return std::string(name);
}

// Whole days since the Unix epoch, so the date turns at midnight UTC, not local time: 86399 is day
// 0, 86400 day 1.
CivilDate Core::today() const { return CivilDate::from_unix_days(now() / 86400); }

// Takes "files", then "paths", then "path"; they add up, and duplicates are kept.
std::vector<KeyFileInput> Core::key_file_inputs(const nlohmann::json& args) const {
    std::vector<KeyFileInput> inputs;
    if (!args.is_object()) return inputs;
    if (auto it = args.find("files"); it != args.end() && it->is_array()) {
        for (const auto& file : *it) {
            if (!file.is_object()) continue;
            const auto path = file.find("path");
            std::string name = path != file.end() && path->is_string() ? path->get<std::string>() : "";
            const auto content = file.find("content");
            // Absent content is passed as JSON null, which becomes a CONTENT_MISSING entry.
            inputs.push_back(from_content(std::move(name), content != file.end() ? *content : nlohmann::json()));
        }
    }
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
        for (const auto& path : *it) {
            if (path.is_string()) inputs.push_back(from_path(sys, path.get<std::string>()));
        }
    }
    if (auto it = args.find("path"); it != args.end() && it->is_string()) {
        const auto content = args.find("content");
        // With string content, "path" only names the input and nothing is read from disk.
        if (content != args.end() && content->is_string()) {
            inputs.push_back(from_content(it->get<std::string>(), *content));
        } else {
            inputs.push_back(from_path(sys, it->get<std::string>()));
        }
    }
    return inputs;
}

Result<nlohmann::json, RpcError> Core::cmd_exit_detect_files(const nlohmann::json& args) {
    // Taken once, so one request judges every file against the same date.
    const CivilDate day = today();
    nlohmann::json found = nlohmann::json::array();
    for (const auto& input : key_file_inputs(args)) {
        // Unreadable or unparsable inputs are dropped silently; an empty array is a normal answer.
        if (!input.bytes) continue;
        // Plain wg-quick files have no such first line and are never offered.
        if (!input.bytes->expose().starts_with(identity::kHeaderLine)) continue;
        auto id = identity::parse_identity(daemon::key_file_name(input.name), input.bytes->expose(), day);
        if (!id) continue;
        // Returns the name as the request gave it, though the parser saw only its last component.
        found.push_back(DetectedKeyFile{input.name, id->exit_name(), id->expires_year_month()}.to_value());
    }
    return found;
}

}  // namespace vorlo
