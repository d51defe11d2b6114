#pragma once
// What the app's cleanup flows share: the progress and fence callbacks, and
// the helpers that bind them to the backend.
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clean_journal.hpp"

namespace vorlo {

class RealBackend;

// A long cleanup step's progress: percent and the key of its text.
using ProgressFn = std::function<void(std::uint8_t percent, std::string_view text_key)>;
// Sends the daemon's "health.fix" with the given arguments; whether it worked.
using FixFn = std::function<bool(const nlohmann::json& args)>;

namespace clean {
// "health.fix" with `args` (300 s): true when the daemon answered with a
// result whose "ok" is not false (no "ok" counts as true), false when the
// call failed.
bool daemon_health_fix(RealBackend& backend, const nlohmann::json& args);
// The normal clean's phase progress as "clean.run": "clean.p.residue" while
// deleting, "clean.p.rescan" once rescanned or done, else "clean.p.scan";
// the percent capped at 99.
void scan_progress(RealBackend& backend, bool english, JournalPhase phase, std::uint32_t percent);
// The thorough clean's progress as "clean.run", the percent capped at 99.
void run_progress(RealBackend& backend, bool english, std::uint32_t percent, std::string_view text_key);
// The restore's progress as "clean.restore", the percent capped at 99.
void restore_progress(RealBackend& backend, bool english, std::uint32_t percent, std::string_view text_key);
}  // namespace clean

}  // namespace vorlo
