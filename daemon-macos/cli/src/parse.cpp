/*
 * Turns the words after the program name into an Args, or into the first error met, and holds the
 * usage text and the JSON form of a usage error. Three tables map words to commands, flags and
 * text options, and parse walks the arguments once against them, taking the next argument when an
 * option needs a value. Numbers go through number(), which bounds them before they are narrowed.
 * Checks that concern the whole line, such as a missing command or id, wait until every word has
 * been read, so options and command may come in any order.
 */
#include <array>
#include <string_view>

#include "daemon-macos/cli/args.hpp"
#include "ipc/record_io.hpp"

namespace vorlo::cli {

namespace {

// Two words may share a command, as "version" and "--version" do. If a line holds several command
// words, the last one read wins.
constexpr std::array<std::pair<std::string_view, CliCommand>, 10> kWords{{
    {"plan", CliCommand::Plan},
    {"install", CliCommand::Install},
    {"status", CliCommand::Status},
    {"verify", CliCommand::Verify},
    {"uninstall", CliCommand::Uninstall},
    {"retire", CliCommand::Retire},
    {"patrol", CliCommand::Patrol},
    {"run", CliCommand::Run},
    {"version", CliCommand::Version},
    {"--version", CliCommand::Version},
}};

constexpr std::array<std::string_view, 3> kHelpWords{"help", "--help", "-h"};

// Pointers to members let parse set a flag without naming it, so a new switch needs just its field
// in Args and an entry here.
constexpr std::array<std::pair<std::string_view, bool Args::*>, 5> kFlags{{
    {"--dry-run", &Args::dry_run},
    {"--retire-v5", &Args::retire_v5},
    {"--v5", &Args::v5},
    {"--others", &Args::others},
    {"--once", &Args::once},
}};

// An entry here does two jobs: is_value_option sees that the word takes a value, and parse stores
// that value unchanged in the field.
constexpr std::array<std::pair<std::string_view, std::optional<std::string> Args::*>, 7> kTextOptions{{
    {"--id", &Args::id},
    {"--allow-local-ports", &Args::allow_local_ports},
    {"--root", &Args::root},
    {"--payload", &Args::payload},
    {"--api-base", &Args::api_base},
    {"--user", &Args::user},
    {"--home", &Args::home},
}};

// An optional "+" and one or more decimal digits, at most `max`.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
    // One sign is dropped at most: "+80" gives 80, "++80" fails at the second sign, and "+" alone
    // is empty and refused by the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most max before the next multiplication and cannot
        // wrap with the limits used here. For max 65535, "65536" reaches 6553, then 65536, and is
        // refused.
        if (v > max) return std::nullopt;
    }
    return v;
}

bool is_value_option(std::string_view a) {
    if (a == "--uid" || a == "--gid" || a == "--port") return true;
    for (const auto& [name, field] : kTextOptions) {
        if (a == name) return true;
    }
    return false;
}

}  // namespace

// The list must not include the program name, since the loop starts at index 0 and would call it
// an unknown argument.
Result<Args> parse(const std::vector<std::string>& argv) {
    Args args;
    bool help = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        bool known = false;
        for (std::string_view word : kHelpWords) {
            // Help is only noted here, so the rest of the line is still checked: "help --bogus" is
            // an error, not the usage text.
            if (a == word) help = known = true;
        }
        for (const auto& [word, cmd] : kWords) {
            if (a == word) {
                args.command = cmd;
                known = true;
            }
        }
        for (const auto& [flag, field] : kFlags) {
            if (a == flag) {
                args.*field = true;
                known = true;
            }
        }
        if (known) continue;
        // Words are matched whole, so "--id=main" is unknown; the value has to be an argument of
        // its own.
        if (!is_value_option(a)) return err("unknown argument " + a);
        if (i + 1 == argv.size()) return err(a + " needs a value");
        // The value is taken whatever it looks like: "--id --once" sets the id to "--once" and
        // leaves the once flag alone.
        const std::string& value = argv[++i];
        if (a == "--uid" || a == "--gid") {
            // The limit is the largest 32-bit value, so the cast below loses nothing.
            auto n = number(value, 4294967295u);
            if (!n) return err(a + " must be a number");
            (a == "--uid" ? args.uid : args.gid) = static_cast<std::uint32_t>(*n);
        } else if (a == "--port") {
            auto n = number(value, 65535);
            // number() accepts 0, so the lower bound is tested here; the upper one keeps the value
            // within 16 bits.
            if (!n || *n == 0) return err("--port must be 1-65535");
            args.port = static_cast<std::uint16_t>(*n);
        } else {
            for (const auto& [name, field] : kTextOptions) {
                if (a == name) args.*field = value;
            }
        }
    }
    // Help replaces a command given beside it and returns before the checks below, so it needs
    // neither command nor id.
    if (help) {
        args.command = CliCommand::Help;
        return args;
    }
    if (!args.command) return err("missing command");
    // Tests presence only; run_cli checks the form of the id.
    if (*args.command != CliCommand::Version && !args.id) return err("--id <install id> is required");
    return args;
}

std::string usage_text() {
    return "usage: vasteld COMMAND --id ID [OPTIONS]\n"
           "\n"
           "commands:\n"
           "  plan                  show what install would change, changing nothing\n"
           "  install               install the daemon, the fence and the wrap tools\n"
           "  status                print the status report\n"
           "  verify                print the status report in its verify form\n"
           "  uninstall             remove the install\n"
           "  retire                retire the older product's installs and other install ids\n"
           "  patrol                one guard pass\n"
           "  run                   the daemon loop (--once: one guard pass)\n"
           "  version, --version    print the version (needs no --id)\n"
           "  help, --help, -h      print this text\n"
           "\n"
           "options (each value in the next argument):\n"
           "  --id ID               install id: a-z, 0-9 and '-', at most 32\n"
           "  --uid N, --gid N      protected user's uid and primary group\n"
           "  --user NAME           protected user's name\n"
           "  --home PATH           protected user's home folder\n"
           "  --root PATH           fixture root: work inside this folder, not on the system\n"
           "  --port N              engine port for the install (1-65535)\n"
           "  --payload PATH        payload folder the install copies from\n"
           "  --api-base URL        API base for Claude Code's managed settings\n"
           "  --allow-local-ports L install: local ports Claude may still reach (1024-65535,\n"
           "                        comma-separated; \"\" for none)\n"
           "  --dry-run             change nothing; list the steps instead\n"
           "  --retire-v5           install: retire the older product instead of refusing\n"
           "  --v5, --others        retire: only the older product, or only other ids\n"
           "  --once                run: one guard pass instead of the loop\n"
           "\n"
           "Every command but help prints one line of JSON and exits with 0 (done),\n"
           "1 (ran and failed) or 2 (refused before it ran).";
}

std::pair<int, std::string> usage_error(const std::string& message) {
    const nlohmann::ordered_json out = {{"detail", message}, {"error_code", "USAGE"}, {"status", "FAIL"}};
    return {2, record_io::compact(out)};
}

}  // namespace vorlo::cli
