/*
 * Pins the command whitelist and the rules for handler tables. The first test ties each name to
 * its Command value by position. The others build rows for the commands from 1 up, leaving out
 * Subscribe at 0, break one row at a time to see which TableFault is reported, and look handlers
 * up in a complete table. Handlers answer their command's number, so a lookup that lands on the
 * wrong row shows up as a wrong result.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/commands.hpp"

using namespace vorlo;
using rpc::CommandRow;
using rpc::TableFault;

TEST(Whitelist, ExactNamesOnly) {
    // The order matters: the position in this list is compared with the numeric value of the
    // Command, so a new command goes where the enum has it.
    const char* pass[] = {"subscribe",       "state.get",        "exit.test",         "protect.on",
                          "health.run",      "health.fix",       "protect.off",       "diag.export",
                          "uninstall.run",   "exit.set_proxy",   "update.install",    "protect.resume",
                          "exit.import_key", "claude.relaunch",  "surface.details",   "exit.list_routes",
                          "exit.detect_files", "protect.allow_temp", "settings.apply"};
    std::size_t i = 0;
    for (auto c : pass) {
        EXPECT_TRUE(rpc::is_daemon_command(c)) << c;
        // The name and the command map one to one, in whitelist order.
        ASSERT_EQ(rpc::command_from_name(c), static_cast<Command>(i)) << c;
        EXPECT_EQ(rpc::command_name(static_cast<Command>(i)), c);
        ++i;
    }
    // Reaching kCommandCount proves that the list above covers the whole enum; a command added
    // there but not here fails at this line.
    EXPECT_EQ(i, kCommandCount);
    for (auto c : {"", "State.get", "state.get ", " state.get", "exit.delete", "subscribe\n", "state",
                   "protect", "Protect.on"}) {
        EXPECT_FALSE(rpc::is_daemon_command(c)) << c;
        EXPECT_FALSE(rpc::command_from_name(c)) << c;
    }
    // The explicit length keeps the NUL as a tenth byte, so a lookup that stopped at the NUL would
    // wrongly match "state.get".
    EXPECT_FALSE(rpc::is_daemon_command(std::string("state.get\0", 10)));
}

namespace {

using Fn = int (*)(int);

int one(int) { return 1; }

// Every command the core serves, each with a handler that answers its index.
template <std::size_t... I>
constexpr auto full_rows(std::index_sequence<I...>) {
    // I + 1 skips Subscribe, which is 0. Row 0 is therefore StateGet, and row n belongs to command
    // n + 1.
    return std::array<CommandRow<Fn>, sizeof...(I)>{
        CommandRow<Fn>{static_cast<Command>(I + 1), [](int x) { return x + static_cast<int>(I + 1); }}...};
}
constexpr auto kFull = full_rows(std::make_index_sequence<kCommandCount - 1>());

template <std::size_t N>
std::optional<TableFault> check(const std::array<CommandRow<Fn>, N>& rows) {
    CommandRow<Fn> plain[N];
    for (std::size_t i = 0; i < N; ++i) plain[i] = rows[i];
    return rpc::check_handlers(plain);
}

}  // namespace

TEST(HandlerTable, EveryCommandOfTheCoreNeedsExactlyOneHandler) {
    EXPECT_EQ(check(kFull), std::nullopt);

    auto without_last = [] {
        // Two fewer than kCommandCount: one for Subscribe and one for the dropped last row,
        // SettingsApply.
        std::array<CommandRow<Fn>, kCommandCount - 2> r{};
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = kFull[i];
        return r;
    }();
    EXPECT_EQ(check(without_last), (TableFault{TableFault::Kind::Missing, Command::SettingsApply}));

    auto repeated = kFull;
    repeated[4].cmd = Command::StateGet;  // and so health.fix goes missing
    // Two faults are present, and the repeated row is the one reported, not the missing command.
    EXPECT_EQ(check(repeated), (TableFault{TableFault::Kind::Repeated, Command::StateGet}));

    auto with_subscribe = kFull;
    // This overwrites the StateGet row, so StateGet is missing too, yet the foreign command is
    // what gets reported.
    with_subscribe[0].cmd = Command::Subscribe;
    EXPECT_EQ(check(with_subscribe), (TableFault{TableFault::Kind::NotTheCores, Command::Subscribe}));

    auto empty = kFull;
    // A row with a null handler counts as Empty, not as Missing, and the fault names that row's
    // command.
    empty[2].fn = nullptr;
    EXPECT_EQ(check(empty), (TableFault{TableFault::Kind::Empty, kFull[2].cmd}));
}

TEST(HandlerTable, FindsEachHandlerByCommand) {
    // Written the way the daemon core registers its handlers.
    static constexpr rpc::HandlerTable<Fn> table{{
        {Command::StateGet, one},
        {Command::ExitTest, [](int x) { return x + 2; }},
        {Command::ProtectOn, [](int x) { return x + 3; }},
        {Command::HealthRun, [](int x) { return x + 4; }},
        {Command::HealthFix, [](int x) { return x + 5; }},
        {Command::ProtectOff, [](int x) { return x + 6; }},
        {Command::DiagExport, [](int x) { return x + 7; }},
        {Command::UninstallRun, [](int x) { return x + 8; }},
        {Command::ExitSetProxy, [](int x) { return x + 9; }},
        {Command::UpdateInstall, [](int x) { return x + 10; }},
        {Command::ProtectResume, [](int x) { return x + 11; }},
        {Command::ExitImportKey, [](int x) { return x + 12; }},
        {Command::ClaudeRelaunch, [](int x) { return x + 13; }},
        {Command::SurfaceDetails, [](int x) { return x + 14; }},
        {Command::ExitListRoutes, [](int x) { return x + 15; }},
        {Command::ExitDetectFiles, [](int x) { return x + 16; }},
        {Command::ProtectAllowTemp, [](int x) { return x + 17; }},
        {Command::SettingsApply, [](int x) { return x + 18; }},
    }};
    // Subscribe has no row, and looking it up gives null.
    EXPECT_EQ(table.at(Command::Subscribe), nullptr);
    for (std::size_t i = 1; i < kCommandCount; ++i) {
        const auto c = static_cast<Command>(i);
        ASSERT_NE(table.at(c), nullptr) << rpc::command_name(c);
        // Called with 0, a handler returns just its own number, so two swapped rows would fail
        // here.
        EXPECT_EQ(table.at(c)(0), static_cast<int>(i)) << rpc::command_name(c);
    }
}
