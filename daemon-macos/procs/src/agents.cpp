#include <algorithm>

#include "base/plist.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/procs/procs.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::procs {

namespace {

bool is_claude_program(const Layout& layout, std::string_view program) {
    constexpr std::string_view kSlashClaude = "/claude";
    return marking::is_claude_exe(layout, program) || program.find(status::kCliScriptMarker) != std::string_view::npos ||
           program == "claude" ||
           (program.size() >= kSlashClaude.size() && program.substr(program.size() - kSlashClaude.size()) == kSlashClaude);
}

// The agent's label when it runs Claude Code's remote control.
std::optional<std::string> remote_control_label(const Layout& layout, const plist::Value& agent) {
    if (!agent.dict()) return std::nullopt;
    const std::string* label = agent.find_string("Label");
    std::vector<std::string> args;
    if (const plist::Value* list = agent.find("ProgramArguments"); list && list->array())
        for (const auto& item : *list->array())
            if (const std::string* s = item.string()) args.push_back(*s);
    std::string program;
    if (!args.empty()) {
        program = args.front();
    } else if (const std::string* p = agent.find_string("Program")) {
        program = *p;
    }
    // Program alone carries no argument that could ask for remote control.
    const bool remote = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [](const std::string& a) {
        return a.find(kRemoteMarker) != std::string::npos;
    });
    if (!remote || !label || label->empty() || !is_claude_program(layout, program)) return std::nullopt;
    return *label;
}

}  // namespace

std::vector<std::string> remote_control_agents(const Sys& sys, const Layout& layout) {
    std::vector<std::string> labels;
    for (const auto& entry : sys.list_dir(layout.home() / "Library/LaunchAgents")) {
        if (entry.extension() != ".plist") continue;
        auto bytes = sys.read(entry);
        if (!bytes) continue;
        auto agent = plist::parse_xml_or_binary(*bytes);
        if (!agent) continue;
        if (auto label = remote_control_label(layout, *agent)) labels.push_back(std::move(*label));
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

}  // namespace vorlo::procs
