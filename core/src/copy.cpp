/*
 * Turns error codes and named values into the wording a person reads. Error wording lives in one
 * constant table with Chinese and English side by side, and a lookup hands out a reference to a
 * row. The caller then picks the language, for the row's button through the row's own method.
 * Placeholder filling is separate from the table: it takes a template and name/value pairs and
 * returns a new string. Nothing here changes after start-up, so calls share no mutable state.
 */
#include "core/copy.hpp"

#include <array>
#include <cstddef>

namespace vorlo::copy {

// Applies the pairs one after another, each over the whole result so far, so order matters. With
// "{a}", the pairs a="{b}" then b="1" give "1", while the reverse order leaves "{b}". A
// placeholder that no pair names stays in the text as written.
std::string fill(std::string_view tmpl, std::span<const FillPair> pairs) {
    std::string text(tmpl);
    for (const auto& [name, value] : pairs) {
        std::string pattern;
        pattern.reserve(name.size() + 2);
        pattern += '{';
        pattern += name;
        pattern += '}';
        std::string out;
        std::size_t pos = 0;
        // The search runs over the old text while the result grows in out, so a value that
        // contains its own placeholder is not expanded again and the loop ends.
        for (std::size_t hit; (hit = text.find(pattern, pos)) != std::string::npos; pos = hit + pattern.size()) {
            out.append(text, pos, hit - pos);
            out += value;
        }
        // Copies what follows the last hit; with no hit pos is still 0, so this is the whole text.
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

std::string fill(std::string_view tmpl, std::initializer_list<FillPair> pairs) {
    // The list's backing array lives until this call returns, which is long enough for the span.
    return fill(tmpl, std::span<const FillPair>(pairs.begin(), pairs.size()));
}

// Rows without a button, such as UnknownSetting, give nullopt here. The label is copied into the
// returned Action.
std::optional<Action> ErrorCopy::action_in(Language lang) const {
    if (!action) return std::nullopt;
    return Action{action->id, std::string(language::pick(lang, action->label_zh, action->label_en))};
}

namespace {

using E = ErrorCode;
using A = ActionId;
using Act = ErrorCopyAction;

// One row per code, in the code's declaration order. A headline says
// "已阻断" only where the daemon itself blocked Claude: a service that is not
// running has read no rules.
const ErrorCopy kRows[] = {
    {E::PermissionDenied, "未隔离", "Not isolated", "没拿到系统权限，还未隔离", "No system permission yet, not isolated", Act{A::Retry, "再试一次", "Try again"}},
    {E::Offline, "已阻断", "Blocked", "你的电脑没联网，不是通道的问题", "Your computer is offline — it's not the channel", Act{A::Retry, "重试", "Retry"}},
    {E::DaemonNotRunning, "需要修复", "Needs repair", "隔离未在运行", "Isolation isn't running", Act{A::Repair, "修复", "Repair"}},
    {E::KeyInvalidSignature, "密钥文件不可用", "Key file can't be used", "这个文件不是隧道密钥文件", "This file isn't a tunnel key file", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::KeyExpired, "密钥文件不可用", "Key file can't be used", "这个密钥文件已过期", "This key file has expired", Act{A::ContactVendor, "联系服务商", "Contact provider"}},
    {E::KeyRevoked, "密钥文件不可用", "Key file can't be used", "服务商已停用这个密钥文件", "Your provider has revoked this key file", Act{A::ContactVendor, "联系服务商", "Contact provider"}},
    {E::KeyNameInvalid, "密钥文件不可用", "Key file can't be used", "文件名被改过，请用原文件", "The file was renamed. Use the original file.", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::ProxyAuthRejected, "已阻断", "Blocked", "隔离通道拒绝了账号密码", "The channel rejected the username or password", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::ProxyUnreachable, "已阻断", "Blocked", "连不上隔离通道", "Can't reach the channel", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::UpstreamUnreliable, "已阻断", "Blocked", "通道不稳定，Claude 已断开连接", "Channel unstable; Claude is disconnected", Act{A::Reconnect, "重新连接", "Reconnect"}},
    {E::CleanInterrupted, "有泄露", "Leak", "上次清理没做完，可以继续或撤销", "The last clean didn't finish. Continue it or undo it.", Act{A::ResumeClean, "继续", "Continue"}},
    {E::BackupVerifyFailed, "备份没通过校验", "Backup check failed", "没有改动任何文件", "No files were changed", Act{A::Retry, "再试一次", "Try again"}},
    {E::UpdateSignatureInvalid, "没有更新", "Update not installed", "新版本的签名对不上，已放弃安装", "The new version's signature didn't match, so it wasn't installed", Act{A::OpenSite, "去官网", "Visit website"}},
    {E::CodeInvalid, "没能登录", "Not signed in", "授权码不对或已过期", "The code is wrong or has expired", Act{A::Retry, "重新获取", "Get a new code"}},
    {E::ClaudeUnfenced, "有泄露", "Leak", "有 Claude 在隔离外上网，重开一次", "A Claude runs outside isolation; reopen it once", Act{A::RelaunchClaude, "帮我重开", "Reopen it for me"}},
    {E::ProxyUrlInvalid, "通道地址不对", "Channel address isn't valid", "地址要是分享链接，或以 socks5:// 或 http:// 开头", "The address must be a share link or start with socks5:// or http://", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::ConfigInvalid, "已阻断", "Blocked", "通道设置没能生效，Claude 已断开连接", "The channel settings couldn't be applied; Claude is disconnected", Act{A::ChangeExit, "更换通道", "Change channel"}},
    {E::LegacyInstallPresent, "有泄露", "Leak", "这台电脑装过旧版脚本包，要先停用它", "An older script install is present and must be retired first", Act{A::View, "查看", "View"}},
    {E::UnknownSetting, "没有这个设置", "No such setting", "请更新到最新版本", "Please update to the latest version", std::nullopt},
    {E::NotImplemented, "这个功能还没接好", "Not available yet", "这一版还不支持这个操作", "This version doesn't support that yet", std::nullopt},
    {E::InternalError, "已阻断", "Blocked", "隔离没能正常工作", "Isolation isn't working properly", Act{A::Repair, "修复", "Repair"}},
};

// Checks the number of rows, not their order; error_copy compares codes for that reason.
static_assert(std::size(kRows) == 21, "one row per error code");

}  // namespace

const ErrorCopy& error_copy(ErrorCode code) {
    auto i = static_cast<std::size_t>(code);
    // Tries the row at the code's numeric value first and accepts it only if its code agrees. A
    // row out of place is still found by the scan below, just more slowly.
    if (i < std::size(kRows) && kRows[i].code == code) return kRows[i];
    for (const auto& row : kRows) {
        if (row.code == code) return row;
    }
    // A code with no row gets the last one, so InternalError must stay at the end of the table.
    return kRows[std::size(kRows) - 1];
}

}  // namespace vorlo::copy
