#pragma once
// The steps the daemon reports on its long operations: the operation and
// percent of each, the Chinese text the daemon sends with it, and the key of
// the app's text for it in the interface language. The daemon emits its
// steps from this table and the app knows them again by it, so a step added
// or moved on one side is not lost on the other.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/names.hpp"
#include "ipc/state.hpp"

namespace vorlo {

enum class ProgressStep : std::uint8_t {
    ProtectFence,
    ProtectEngine,
    ProtectDone,
    KeyCheck,
    KeySave,
    KeyRoute,
    KeyEngine,
    RelaunchClosing,
    RelaunchOpening,
    RelaunchDone,
    UpdateInstall,
    UpdateService,
    UpdateDone,
    Count,
};

struct ProgressStepRow {
    ProgressStep step;
    LongOp op;
    std::uint8_t percent;
    std::string_view text;  // as the daemon sends it
    std::string_view key;   // the app's text
};

inline constexpr std::array<ProgressStepRow, static_cast<std::size_t>(ProgressStep::Count)> kProgressSteps = {{
    {ProgressStep::ProtectFence, LongOp::ProtectOn, 20, "正在装围栏", "progress.fence"},
    {ProgressStep::ProtectEngine, LongOp::ProtectOn, 60, "正在启动引擎", "progress.engine"},
    {ProgressStep::ProtectDone, LongOp::ProtectOn, 100, "完成", "progress.done"},
    {ProgressStep::KeyCheck, LongOp::ExitImportKey, 10, "正在校验密钥文件", "progress.key_check"},
    {ProgressStep::KeySave, LongOp::ExitImportKey, 30, "正在保存密钥", "progress.key_save"},
    {ProgressStep::KeyRoute, LongOp::ExitImportKey, 50, "正在选最快的线路…", "progress.route_pick"},
    {ProgressStep::KeyEngine, LongOp::ExitImportKey, 90, "正在启动引擎", "progress.engine"},
    {ProgressStep::RelaunchClosing, LongOp::ClaudeRelaunch, 10, "正在关闭围栏外的 Claude", "progress.relaunch_closing"},
    {ProgressStep::RelaunchOpening, LongOp::ClaudeRelaunch, 70, "正在重新打开", "progress.relaunch_opening"},
    {ProgressStep::RelaunchDone, LongOp::ClaudeRelaunch, 100, "完成", "progress.done"},
    {ProgressStep::UpdateInstall, LongOp::UpdateApply, 40, "正在安装新版本", "update.p.install"},
    {ProgressStep::UpdateService, LongOp::UpdateApply, 80, "正在更新后台服务", "progress.service_update"},
    {ProgressStep::UpdateDone, LongOp::UpdateApply, 100, "完成", "progress.done"},
}};

namespace progress {

// One row per step in the order of ProgressStep, and no two rows with one
// operation and percent: a step is known again by those two alone.
constexpr bool steps_whole() {
    for (std::size_t i = 0; i < kProgressSteps.size(); ++i) {
        if (kProgressSteps[i].step != static_cast<ProgressStep>(i)) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kProgressSteps[j].op == kProgressSteps[i].op && kProgressSteps[j].percent == kProgressSteps[i].percent)
                return false;
    }
    return true;
}
static_assert(steps_whole(), "one row per progress step, each known by its operation and percent");

constexpr const ProgressStepRow& step_row(ProgressStep step) { return kProgressSteps[static_cast<std::size_t>(step)]; }

// The step of an event's operation name and percent; none for any other (a
// newer daemon's).
constexpr const ProgressStepRow* find_step(std::string_view op, std::int64_t percent) {
    for (const ProgressStepRow& row : kProgressSteps)
        if (wire::name_of(row.op) == op && row.percent == percent) return &row;
    return nullptr;
}

}  // namespace progress
}  // namespace vorlo
