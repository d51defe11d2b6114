#pragma once
// The daemon program's command line: one command word and a few options,
// each value in the argument after its option.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vorlo {

enum class CliCommand { Plan, Install, Status, Verify, Uninstall, Retire, Patrol, Run, Version, Help };

struct Args {
    std::optional<CliCommand> command;
    std::optional<std::string> id;
    std::optional<std::string> root;
    std::optional<std::string> payload;
    std::optional<std::string> api_base;
    std::optional<std::string> allow_local_ports;  // "7890,8080"; "" for none
    std::optional<std::string> user;
    std::optional<std::string> home;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint16_t> port;
    bool dry_run = false;
    bool retire_v5 = false;  // at install: retire the older product instead of refusing
    bool v5 = false;         // retire: the older product's installs
    bool others = false;     // retire: other install ids of this product
    bool once = false;       // run: one guard pass instead of the loop

    bool operator==(const Args&) const = default;
};

namespace cli {

// The whole line is read before anything runs; the first refusal is the
// answer, as its message. "help", "--help" or "-h" anywhere asks for the
// usage text instead of the command, which then needs no "--id".
Result<Args> parse(const std::vector<std::string>& argv);

// The command words and options, for a person at a terminal (no final
// line feed).
std::string usage_text();

// Exit code 2 and {"detail":…,"error_code":"USAGE","status":"FAIL"}.
std::pair<int, std::string> usage_error(const std::string& message);

}  // namespace cli
}  // namespace vorlo
