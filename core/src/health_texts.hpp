#pragma once
// The check-up's sentences in both languages, named by HealthTextId; the
// rules and the summary pick them by name and the input's language.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/records.hpp"

namespace vorlo::health {

// Names of the texts, in table order.
enum class HealthTextId : std::uint8_t {
    EntriesAllIncluded,
    ClaudeNotInstalled,
    EntriesNotIsolated,
    EntriesUnverified,
    UnofficialInstall,
    KnownBadExtension,
    FenceInPlace,
    NotIsolatedNoResidue,
    ResidueFound,
    RulesMissing,
    ClaudeOutsideFence,
    CredentialsSafe,
    KeychainOpen,
    CredentialsFileOpen,
    ChannelOk,
    ChannelOkLookupsUnseen,
    NoChannel,
    ChannelUnreachable,
    LookupsBypassChannel,
    NoInterference,
    OtherNetworkApp,
    SummaryOk,
    SummaryWarn,
    SummaryError,
    NotChecked,
    LimitCowork,
    LimitSystemLookups,
    LimitBrowserSignIn,
    LocalPortAllowed,
    VersionsCoexist,
    StartupItemChanges,
    OldSignIn,
    OtherNetworkSettings,
    AddressesRedirected,
    PointsAtUs,
    OfficialAddress,
    Present,
    ReportedOnly,
    DefaultLocation,
    Precedence,
    Unreadable,
    SignedIn,
    Count,
};

struct HealthText {
    std::string_view zh;
    std::string_view en;
    std::string_view pick(Language lang) const { return language::pick(lang, zh, en); }
};

inline constexpr std::array<HealthText, static_cast<std::size_t>(HealthTextId::Count)> kHealthTexts = {{
    /* EntriesAllIncluded */ {"找到 {n} 个 Claude 入口，都已纳入", "Found {n} Claude entry points, all included"},
    /* ClaudeNotInstalled */ {"还没发现 Claude，装好后会自动纳入", "Claude isn't installed yet. It will be included automatically."},
    /* EntriesNotIsolated */ {"有 {n} 个 Claude 入口还没纳入隔离", "{n} Claude entry points aren't isolated yet"},
    /* EntriesUnverified */ {"有 {n} 个 Claude 入口没法确认来源", "{n} Claude entry points couldn't be verified"},
    /* UnofficialInstall */
    {"Claude Code 不是官方安装的，必须卸掉换成官方最新版",
     "Claude Code was not installed officially; it must be removed and replaced with the official latest release"},
    /* KnownBadExtension */
    {"有一个 Claude 扩展是已知有问题的版本，请在编辑器里卸载",
     "A Claude extension is a version with a known problem. Remove it in your editor."},
    /* FenceInPlace */ {"隔离措施到位，没有旧版残留", "Isolation is in place and nothing is left from older versions"},
    /* NotIsolatedNoResidue */ {"尚未隔离，也没有旧版留下的东西", "Not isolated yet, and nothing is left from older versions"},
    /* ResidueFound */ {"发现 {n} 项旧版留下的东西，可以清理", "Found {n} items left by older versions that can be cleaned up"},
    /* RulesMissing */ {"隔离规则不在位", "The isolation rules are missing"},
    /* ClaudeOutsideFence */ {"有 Claude 在隔离外上网，重开一次", "A Claude runs outside isolation; reopen it once"},
    /* CredentialsSafe */ {"登录信息存放安全", "Your sign-in details are stored safely"},
    /* KeychainOpen */ {"Claude 的登录信息其他程序也能读取", "Other apps can read Claude's sign-in credentials"},
    /* CredentialsFileOpen */ {"登录信息文件别人也能读", "The sign-in credentials file can be read by others"},
    /* ChannelOk */ {"隔离通道正常，网址查询也走通道", "The channel works, and site lookups go through it too"},
    /* ChannelOkLookupsUnseen */ {"隔离通道正常（这次没有观察网址查询）", "Your exit works (site lookups weren't observed this time)"},
    /* NoChannel */ {"还没设置隔离通道", "No channel set up yet"},
    /* ChannelUnreachable */ {"连不上隔离通道", "Can't reach the channel"},
    /* LookupsBypassChannel */ {"有网址查询绕过了隔离通道", "Some site lookups went around the channel"},
    /* NoInterference */ {"没发现会干扰隔离的软件", "No software found that interferes with isolation"},
    /* OtherNetworkApp */ {"另一个网络软件可能干扰隔离通道", "Another network app may interfere with the channel"},
    /* SummaryOk */ {"一切正常", "All good"},
    /* SummaryWarn */ {"有 {n} 项要处理", "{n} item(s) need attention"},
    /* SummaryError */ {"有 {n} 项需要处理", "{n} items need fixing"},
    /* NotChecked */ {"这次没有检测", "Not checked this time"},
    /* LimitCowork */ {"Cowork 的虚拟机和云端执行不经过本软件", "Cowork's virtual machine and cloud runs don't go through Vorlo"},
    /* LimitSystemLookups */
    {"系统代为查询的网址只能发现，不能逐个拦下",
     "Lookups the system makes on Claude's behalf can be detected but not blocked one by one"},
    /* LimitBrowserSignIn */
    {"浏览器登录的地址和 Claude 的隔离通道不同，这是正常的",
     "It's normal for the browser sign-in address to differ from Claude's exit"},
    /* LocalPortAllowed */ {"已为本机服务自动允许", "Allowed automatically for a service on this computer"},
    /* VersionsCoexist */ {"有几个 Claude 版本并存", "Several Claude versions coexist"},
    /* StartupItemChanges */ {"有启动项会改上网设置", "A startup item changes network settings"},
    /* OldSignIn */ {"有旧登录信息", "Old sign-in details found"},
    /* OtherNetworkSettings */ {"有别的上网设置会影响 Claude", "Other network settings affect Claude"},
    /* AddressesRedirected */ {"Claude 网址被改向别处", "Claude's addresses are redirected"},
    /* PointsAtUs */ {"指向本软件", "points at Vorlo"},
    /* OfficialAddress */ {"官方地址", "official address"},
    /* Present */ {"存在", "present"},
    /* ReportedOnly */ {"只报告，不改动", "reported only, never changed"},
    /* DefaultLocation */ {"默认位置", "default location"},
    /* Precedence */ {"统一配置 > 项目本地 > 项目 > 用户", "managed > project local > project > user"},
    /* Unreadable */ {"这次没能读取", "Couldn't be read this time"},
    /* SignedIn */ {"已登录", "signed in"},
}};
// A missing row would leave the last names without a text.
static_assert(!kHealthTexts.back().en.empty() && !kHealthTexts.back().zh.empty());

inline std::string_view health_text(HealthTextId id, Language lang) {
    return kHealthTexts[static_cast<std::size_t>(id)].pick(lang);
}

}  // namespace vorlo::health
