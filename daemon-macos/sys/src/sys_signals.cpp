// Signals to processes, and whether a process still runs. Fixture mode plays
// a process table out of its store: "ps.txt" holds the rows, a signal that
// ends a process takes its row out, and "ps-stubborn.txt" names the pids
// that ignore SIGTERM.
#include <csignal>
#include <climits>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "fixture_store.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace {

// A pid that names one process: kill() reads 0 as our own process group and
// a negative value (a pid above INT_MAX once converted) as a whole group.
bool one_process(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// The words of a text, split at Unicode White_Space, the way ps rows are.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
    size_t i = text::skip_white_space(s, 0);
    while (i < s.size()) {
        const size_t start = i;
        while (i < s.size() && text::white_space_len(s, i) == 0) ++i;
        if (f(s.substr(start, i - start))) return;
        i = text::skip_white_space(s, i);
    }
}

std::string_view first_word(std::string_view line) {
    std::string_view word;
    for_each_word(line, [&](std::string_view w) {
        word = w;
        return true;
    });
    return word;
}

bool has_word(std::string_view s, std::string_view word) {
    bool found = false;
    for_each_word(s, [&](std::string_view w) { return found = w == word; });
    return found;
}

bool has_row(std::string_view table, std::string_view pid) {
    for (std::string_view line : text::lines(table))
        if (first_word(line) == pid) return true;
    return false;
}

bool fixture_signal(const FixtureStore& store, std::uint32_t pid, bool force) {
    const std::string id = std::to_string(pid);
    (void)store.append(fixture_key::kKillsLog, std::string(force ? "KILL " : "TERM ") + id);
    const bool stubborn = has_word(store.get(fixture_key::kPsStubborn).value_or(""), id);
    const std::string table = store.get(fixture_key::kPs).value_or("");
    if (!has_row(table, id)) return false;
    if (!force && stubborn) return true;
    std::string kept;
    for (std::string_view line : text::lines(table)) {
        if (first_word(line) == id) continue;
        kept.append(line);
        kept += '\n';
    }
    store.set(fixture_key::kPs, kept);
    return true;
}

}  // namespace

bool Sys::signal_process(std::uint32_t pid, bool force) {
    if (plan_) {
        step(std::string("kill -") + (force ? "KILL " : "TERM ") + std::to_string(pid));
        return true;
    }
    if (store_) return fixture_signal(*store_, pid, force);
    return one_process(pid) && ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0;
}

bool Sys::process_alive(std::uint32_t pid) const {
    if (plan_ || store_) return has_row(process_table().text, std::to_string(pid));
    return one_process(pid) && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace vorlo
