/*
 * Holds the health report's sentences in Chinese and English and looks them up by id. The id's
 * numeric value is the index into one compile-time table, so a lookup needs no search, but the
 * rows must follow the enum's order. One lookup picks by language alone; the other also takes a
 * count and may choose an English singular. Both return views of string literals, which stay valid
 * for the whole run, and leave any "{n}" for the caller to fill.
 */
#include "health_texts.hpp"

#include <array>
#include <cstddef>

#include "enum_rows.hpp"

namespace vorlo::health {

namespace {

using I = HealthTextId;

// One sentence in both languages. The id takes no part in a lookup; it is there so the order check
// below can compare each row with its position.
struct HealthText {
    HealthTextId id;
    std::string_view zh;
    std::string_view en;
    std::string_view en_one = {};  // the English text for a count of one, where it differs
    // Doesn't look at en_one, so a caller with a count has to go through the health_text overload
    // that takes one.
    std::string_view pick(Language lang) const { return language::pick(lang, zh, en); }
};

// The size comes from HealthTextId::Count, so a new text needs an enum value before Count and a
// row at the same position. Rows that leave out the fourth value get an empty en_one. Each
// sentence with "{n}" has a singular here, and a new one needs it too if its English changes for
// one.
constexpr std::array<HealthText, static_cast<std::size_t>(HealthTextId::Count)> kHealthTexts = {{
    {I::EntriesAllIncluded, "找到 {n} 个 Claude 入口，都已纳入", "Found {n} Claude entry points, all included",
     "Found {n} Claude entry point, included"},
    {I::ClaudeNotInstalled, "还没发现 Claude，装好后会自动纳入", "Claude isn't installed yet. It will be included automatically."},
    {I::EntriesNotIsolated, "有 {n} 个 Claude 入口还没纳入隔离", "{n} Claude entry points aren't isolated yet",
     "{n} Claude entry point isn't isolated yet"},
    {I::EntriesUnverified, "有 {n} 个 Claude 入口没法确认来源", "{n} Claude entry points couldn't be verified",
     "{n} Claude entry point couldn't be verified"},
    {I::UnofficialInstall,
     "Claude Code 不是官方安装的，必须卸掉换成官方最新版",
     "Claude Code wasn't installed the official way; it must be removed and replaced with the official latest version"},
    {I::KnownBadExtension,
     "有一个 Claude 扩展是已知有问题的版本，请在编辑器里卸载",
     "A Claude extension is a version with a known problem. Remove it in your editor."},
    {I::FenceInPlace, "隔离措施到位，没有旧版残留", "Isolation is in place and nothing is left from older versions"},
    {I::NotIsolatedNoResidue, "尚未隔离，也没有旧版留下的东西", "Not isolated yet, and nothing is left from older versions"},
    {I::ResidueFound, "发现 {n} 项旧版留下的东西，可以清理", "Found {n} items left by older versions that can be cleaned up",
     "Found {n} item left by an older version that can be cleaned up"},
    {I::RulesMissing, "隔离规则不在位", "The isolation rules are missing"},
    {I::ClaudeOutsideFence, "有 Claude 在隔离外上网，重开一次", "A Claude runs outside isolation; reopen it once"},
    {I::CredentialsSafe, "登录信息存放安全", "Your sign-in details are stored safely"},
    {I::NothingStored, "还没有存放登录信息", "No sign-in details are stored yet"},
    {I::KeychainOpen, "Claude 的登录信息其他程序也能读取", "Other apps can read Claude's sign-in credentials"},
    {I::CredentialsFileOpen, "登录信息文件别人也能读", "The sign-in credentials file can be read by others"},
    {I::ChannelOk, "隔离通道正常，网址查询也走通道", "The channel works, and site lookups go through it too"},
    {I::ChannelOkLookupsUnseen, "隔离通道正常（这次没有观察网址查询）", "The channel works (site lookups weren't watched this time)"},
    {I::NoChannel, "还没设置隔离通道", "No channel set up yet"},
    {I::ChannelUnreachable, "连不上隔离通道", "Can't reach the channel"},
    {I::LookupsBypassChannel, "有网址查询绕过了隔离通道", "Some site lookups went around the channel"},
    {I::NoInterference, "没发现会干扰隔离的软件", "No software found that interferes with isolation"},
    {I::OtherNetworkApp, "另一个网络软件可能干扰隔离通道", "Another network app may interfere with the channel"},
    {I::SummaryOk, "一切正常", "All good"},
    {I::SummaryWarn, "有 {n} 项要处理", "{n} items need attention", "{n} item needs attention"},
    {I::SummaryError, "有 {n} 项需要处理", "{n} items need fixing", "{n} item needs fixing"},
    {I::NotChecked, "这次没有检测", "Not checked this time"},
    {I::LimitCowork, "Cowork 的虚拟机和云端执行不经过本软件", "Cowork's virtual machine and cloud runs don't go through Vorlo"},
    {I::LimitSystemLookups,
     "系统代为查询的网址只能发现，不能逐个拦下",
     "Lookups the system makes on Claude's behalf can be detected but not blocked one by one"},
    {I::LimitBrowserSignIn,
     "浏览器登录的地址和 Claude 的隔离通道不同，这是正常的",
     "It's normal for the browser sign-in address to differ from Claude's channel"},
    {I::LocalPortAllowed, "你允许的端口，Claude 可以访问", "You allowed it: Claude can reach it"},
    {I::VersionsCoexist, "有几个 Claude 版本并存", "Several Claude versions are installed side by side"},
    {I::StartupItemChanges, "有启动项会改上网设置", "A startup item changes network settings"},
    {I::OldSignIn, "有旧登录信息", "Old sign-in details found"},
    {I::OtherNetworkSettings, "有别的上网设置会影响 Claude", "Other network settings affect Claude"},
    {I::AddressesRedirected, "Claude 网址被改向别处", "Claude's addresses are redirected"},
    {I::PointsAtUs, "指向本软件", "points at Vorlo"},
    {I::OfficialAddress, "官方地址", "official address"},
    {I::Present, "存在", "present"},
    {I::ReportedOnly, "只报告，不改动", "reported only, never changed"},
    {I::DefaultLocation, "默认位置", "default location"},
    {I::Precedence, "统一配置 > 项目本地 > 项目 > 用户", "managed > project local > project > user"},
    {I::Unreadable, "这次没能读取", "Couldn't be read this time"},
    {I::SignedIn, "已登录", "signed in"},
    {I::NotOnPath, "（不在 PATH 里）", "(not on PATH)"},
    {I::ProfileOverrides,
     "配置描述文件盖过了本软件给 Claude Code 的设置：Claude 仍被隔离挡着，可能连不上网",
     "A configuration profile overrides Vorlo's settings for Claude Code: Claude stays blocked by isolation and may "
     "be unable to connect"},
    {I::ProfileFollowed, "Claude Code 只听这个描述文件，不理会本软件的通道和保护规则",
     "Claude Code follows this profile and ignores Vorlo's channel and isolation rules"},
    {I::ChannelRefused, "隔离通道拒绝了账号密码", "The channel rejected the username or password"},
    {I::EditorWrapperOther, "有 {n} 个编辑器用自己的设置启动 Claude，从那里打开的 Claude 没纳入隔离",
     "{n} editors start Claude with a setting of their own, so a Claude opened there isn't isolated",
     "{n} editor starts Claude with a setting of its own, so a Claude opened there isn't isolated"},
}};
// The lookups trust the position and never compare ids, so two swapped rows would show the wrong
// sentence without any error at run time. This stops the build instead.
static_assert(rows_in_enum_order(kHealthTexts), "one row per text, in the order of HealthTextId");

}  // namespace

// For sentences without a count; one that holds "{n}" comes back in its plural form with the
// placeholder still in it. The id must name a real row: Count is one past the end, and the index
// isn't checked.
std::string_view health_text(HealthTextId id, Language lang) {
    return kHealthTexts[static_cast<std::size_t>(id)].pick(lang);
}

std::string_view health_text(HealthTextId id, Language lang, std::size_t n) {
    const HealthText& text = kHealthTexts[static_cast<std::size_t>(id)];
    // The singular needs all three: a count of exactly one, a row that has such a form, and
    // English. Zero takes the plural, as in "0 items need fixing", and Chinese uses the same
    // sentence for every count.
    if (n == 1 && !text.en_one.empty() && language::english(lang)) return text.en_one;
    return text.pick(lang);
}

}  // namespace vorlo::health
