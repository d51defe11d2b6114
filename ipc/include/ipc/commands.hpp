#pragma once
// The daemon's socket commands, named once. The server's whitelist and the
// core's dispatch both come from this table: the server turns a name into a
// `Command`, and the core answers a `Command` through a `HandlerTable`, which
// does not compile unless every command the core serves has exactly one
// handler. So no name is ever let through with nothing behind it to answer.
//
// The core registers its handlers by command (a row's value is anything that
// tests false when empty: a function pointer, or a handler with its gates):
//
//     using CoreFn = Result<nlohmann::json, RpcError> (*)(Core&, nlohmann::json&, const PeerInfo&);
//     constexpr rpc::HandlerTable<CoreFn> kCoreCommands{{
//         {Command::StateGet, [](Core& c, nlohmann::json& a, const PeerInfo&) { return c.cmd_state_get(a); }},
//         ...  // one row for each command but Command::Subscribe
//     }};
//     ... kCoreCommands.at(cmd)(core, args, peer) ...
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "ipc/names.hpp"

namespace vorlo {

// In the order of the whitelist.
enum class Command : std::uint8_t {
    Subscribe,
    StateGet,
    ExitTest,
    ProtectOn,
    HealthRun,
    HealthFix,
    ProtectOff,
    DiagExport,
    UninstallRun,
    ExitSetProxy,
    UpdateInstall,
    ProtectResume,
    ExitImportKey,
    ClaudeRelaunch,
    SurfaceDetails,
    ExitListRoutes,
    ExitDetectFiles,
    ProtectAllowTemp,
    SettingsApply,
};
inline constexpr std::size_t kCommandCount = 19;

namespace wire {
template <>
struct Names<Command> {
    static constexpr std::string_view list[] = {
        "subscribe",        "state.get",         "exit.test",          "protect.on",      "health.run",
        "health.fix",       "protect.off",       "diag.export",        "uninstall.run",   "exit.set_proxy",
        "update.install",   "protect.resume",    "exit.import_key",    "claude.relaunch", "surface.details",
        "exit.list_routes", "exit.detect_files", "protect.allow_temp", "settings.apply",
    };
};
static_assert(std::size(Names<Command>::list) == kCommandCount);
static_assert(static_cast<std::size_t>(Command::SettingsApply) + 1 == kCommandCount);
}  // namespace wire

namespace rpc {

constexpr std::string_view command_name(Command c) { return wire::name_of(c); }

// The command of exactly this name (case-sensitive, whole name, no trimming);
// nothing for any other text.
constexpr std::optional<Command> command_from_name(std::string_view name) { return wire::from_name<Command>(name); }

// The whitelist: exactly the names of the table.
constexpr bool is_daemon_command(std::string_view name) { return command_from_name(name).has_value(); }

// "subscribe" is answered by the socket server itself, every other command by
// the daemon core.
constexpr bool served_by_core(Command c) { return c != Command::Subscribe; }

template <class Fn>
struct CommandRow {
    Command cmd;
    Fn fn;
};

// What is wrong with a table of the core's handlers.
struct TableFault {
    enum class Kind : std::uint8_t {
        Missing,      // a command the core serves has no row
        Repeated,     // a command has two rows
        NotTheCores,  // a row for a command the server answers itself
        Empty,        // a row without a handler
    };
    Kind kind = Kind::Missing;
    Command cmd = Command::Subscribe;

    constexpr bool operator==(const TableFault&) const = default;
};

// The first fault of `rows` in command order, or nothing when the rows give
// every command the core serves exactly one handler.
template <class Fn, std::size_t N>
constexpr std::optional<TableFault> check_handlers(const CommandRow<Fn> (&rows)[N]) {
    std::array<std::size_t, kCommandCount> seen{};
    for (const auto& r : rows) {
        const auto i = static_cast<std::size_t>(r.cmd);
        if (i >= kCommandCount) return TableFault{TableFault::Kind::Missing, r.cmd};
        if (!served_by_core(r.cmd)) return TableFault{TableFault::Kind::NotTheCores, r.cmd};
        if (!r.fn) return TableFault{TableFault::Kind::Empty, r.cmd};
        if (++seen[i] > 1) return TableFault{TableFault::Kind::Repeated, r.cmd};
    }
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const auto c = static_cast<Command>(i);
        if (served_by_core(c) && seen[i] == 0) return TableFault{TableFault::Kind::Missing, c};
    }
    return std::nullopt;
}

namespace detail {
// Never defined: reaching it while a table is built at compile time is the
// compile error that names the fault.
void handler_table_misses_or_repeats_a_command();
}  // namespace detail

// The core's handlers, one per command it serves, reached by command. Built at
// compile time only: a table for which `check_handlers` finds a fault does not
// compile. `Fn` is a function pointer type (a captureless lambda converts to
// one).
template <class Fn>
class HandlerTable {
public:
    template <std::size_t N>
    consteval HandlerTable(const CommandRow<Fn> (&rows)[N]) {
        if (check_handlers(rows)) detail::handler_table_misses_or_repeats_a_command();
        for (const auto& r : rows) fns_[static_cast<std::size_t>(r.cmd)] = r.fn;
    }

    // The handler of a command the core serves; a null Fn for "subscribe".
    constexpr Fn at(Command c) const { return fns_[static_cast<std::size_t>(c)]; }

private:
    std::array<Fn, kCommandCount> fns_{};
};

}  // namespace rpc
}  // namespace vorlo
