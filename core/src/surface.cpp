/*
 * Rates how well the ways of using Claude on a computer are isolated: five dimensions, at most 100
 * points together, with a reason and sometimes advice in the chosen language. score() copies a row
 * of base points, lowers it by what the input reports while isolation is active, then picks the
 * texts and adds up the total. summaries() runs score() for the three surfaces and keeps the
 * headline values. The tables are constant and no state is kept between calls, so score() can hold
 * plain pointers to their texts until it builds the strings.
 */
#include "core/surface.hpp"

#include <array>
#include <string>
#include <string_view>

namespace vorlo::surface {

namespace {

// Both views refer to string literals, which live as long as the program. pick() copies the chosen
// one, so the caller owns the result.
struct Text {
    std::string_view zh;
    std::string_view en;
    std::string pick(Language lang) const { return std::string(language::pick(lang, zh, en)); }
};

constexpr std::size_t kDims = 5;
// These numbers index kDimLabels, the columns of Points and the note and advice arrays in score(),
// which also casts them straight to DimensionId. Reorder all of them together, or points end up
// under another dimension's label.
enum Dim : std::size_t { kFence, kCredentials, kComponents, kRemoteReach, kLoginUpdate };

constexpr Text kDimLabels[kDims] = {
    {"流量隔离", "Traffic isolation"},
    {"登录信息隔离", "Sign-in isolation"},
    {"附带部件", "Attached components"},
    {"远程可达", "Remote reach"},
    {"登录与更新", "Sign-in and updates"},
};

// Indexed by the numeric value of SurfaceId, so the order must follow that enum and a new surface
// needs a label here.
constexpr Text kSurfaceLabels[3] = {
    {"终端", "Terminal"},
    {"网页 + 终端", "Web + terminal"},
    {"桌面 App", "Desktop app"},
};

constexpr Text kBasis = {"按五个维度各 20 分计算，依据本机此刻的证据；选择用法不改变隔离。",
                         "Five dimensions of 20 points each, from what this computer shows now; choosing a way to use "
                         "Claude never changes isolation."};

// Base points: fence, credentials, components, remote_reach, login_update.
using Points = std::array<int, kDims>;
struct BaseRow {
    SurfaceId surface;
    Platform platform;
    Points points;
};
// Before corrections the rows add up to 90, 90, 74, 80, 80, 64, 60 and 56, from top to bottom.
// Desktop on Linux has no row, and that absence is what makes score() leave it unrated.
constexpr BaseRow kBase[] = {
    {SurfaceId::Terminal, Platform::Macos, {20, 14, 18, 20, 18}},
    {SurfaceId::Terminal, Platform::Linux, {20, 14, 18, 20, 18}},
    {SurfaceId::Terminal, Platform::Windows, {12, 14, 10, 20, 18}},
    {SurfaceId::Remote, Platform::Macos, {20, 14, 16, 12, 18}},
    {SurfaceId::Remote, Platform::Linux, {20, 14, 16, 12, 18}},
    {SurfaceId::Remote, Platform::Windows, {12, 14, 8, 12, 18}},
    {SurfaceId::Desktop, Platform::Macos, {12, 10, 8, 16, 14}},
    {SurfaceId::Desktop, Platform::Windows, {10, 10, 6, 16, 14}},
};

// Standard reasons. A row applies when its surface and platform match; a
// missing platform matches every platform.
struct ReasonRow {
    Dim dim;
    SurfaceId surface;
    std::optional<Platform> platform;
    Text text;
};
// Texts used by more than one row get a name of their own, so terminal and remote sessions can't
// drift apart where they share a reason.
constexpr Text kFenceUnix = {"终端里的 Claude 和它启动的每个程序都被强制只走隔离通道",
                             "Claude in the terminal and every program it starts can only go out through the channel"};
constexpr Text kFenceWindows = {
    "Windows 只能按程序名约束 Claude 主程序；它启动的程序靠环境变量跟随，本机回环端口无法过滤",
    "Windows can only isolate the Claude program by its name; the programs it starts follow through environment "
    "variables, and local ports can't be filtered"};
constexpr Text kCredTerminal = {
    "隔离通道密钥只有系统能读；登录信息由规则挡住 Claude 的读取，但同一用户的其他程序仍可读",
    "Only the system can read the channel's key; rules stop Claude from reading its sign-in details, but other "
    "programs of the same user still can"};
constexpr Text kCompTerminalUnix = {
    "子程序、钩子和工具服务器都跟着进隔离；只有不认隔离通道的程序查域名时会绕过，能发现但拦不住",
    "The programs Claude starts, its hooks and tool servers are isolated too; only site lookups by programs that don't "
    "use the channel get past, and those are detected, not blocked"};
constexpr Text kLoginTerminal = {
    "登录网址只显示不自动打开，由你在浏览器完成；更新后的新程序会被重新纳入",
    "The sign-in address is shown, never opened for you: you finish signing in in your browser; updated programs are "
    "isolated again by themselves"};

// Every surface and platform pair in kBase finds a reason here for all five dimensions. A new base
// row needs the same coverage, or score() shows an empty reason.
constexpr ReasonRow kReasons[] = {
    {kFence, SurfaceId::Terminal, Platform::Macos, kFenceUnix},
    {kFence, SurfaceId::Terminal, Platform::Linux, kFenceUnix},
    {kFence, SurfaceId::Remote, Platform::Macos, kFenceUnix},
    {kFence, SurfaceId::Remote, Platform::Linux, kFenceUnix},
    {kFence, SurfaceId::Terminal, Platform::Windows, kFenceWindows},
    {kFence, SurfaceId::Remote, Platform::Windows, kFenceWindows},
    {kFence, SurfaceId::Desktop, Platform::Macos,
     {"桌面版主程序受隔离，但它的 Cowork 虚拟机、浏览器扩展和云端执行不经隔离通道",
      "The Desktop app is isolated, but its Cowork virtual machine, browser extension and cloud runs don't use the channel"}},
    {kFence, SurfaceId::Desktop, Platform::Windows,
     {"桌面版按程序名约束，Cowork 虚拟机、浏览器扩展和云端执行不经隔离通道",
      "The Desktop app is isolated by its program name; its Cowork virtual machine, browser extension and cloud runs don't "
      "use the channel"}},
    {kCredentials, SurfaceId::Terminal, std::nullopt, kCredTerminal},
    {kCredentials, SurfaceId::Remote, std::nullopt, kCredTerminal},
    {kCredentials, SurfaceId::Desktop, std::nullopt,
     {"隔离通道密钥只有系统能读；桌面版自己的登录存储由它自己管理，本软件管不到",
      "Only the system can read the channel's key; the Desktop app keeps its own sign-in details, where Vorlo can't reach"}},
    {kComponents, SurfaceId::Terminal, Platform::Macos, kCompTerminalUnix},
    {kComponents, SurfaceId::Terminal, Platform::Linux, kCompTerminalUnix},
    {kComponents, SurfaceId::Terminal, Platform::Windows,
     {"子程序靠环境变量跟随隔离通道，不读环境变量的程序会绕过",
      "The programs Claude starts follow the channel through environment variables; programs that ignore them go around it"}},
    {kComponents, SurfaceId::Remote, std::nullopt,
     {"和终端一样，另加一条到官方中继的常驻连接",
      "Same as the terminal, plus a persistent connection to the official relay"}},
    {kComponents, SurfaceId::Desktop, std::nullopt,
     {"多进程浏览器内核、Cowork 虚拟机、浏览器扩展和自动更新都在隔离之外",
      "Its browser engine, Cowork virtual machine, browser extension and automatic updates are all outside isolation"}},
    {kRemoteReach, SurfaceId::Terminal, std::nullopt,
     {"账号被盗只会丢失对话，碰不到这台电脑", "A stolen account loses conversations, not this computer"}},
    {kRemoteReach, SurfaceId::Remote, std::nullopt,
     {"网页远程的本意就是从网页操作这台电脑；账号被盗，对方也能",
      "Remote control exists to drive this computer from the web; a thief with your account can too"}},
    {kRemoteReach, SurfaceId::Desktop, std::nullopt,
     {"桌面版不对外开放这台电脑，但它的 Code 标签能执行本机操作",
      "Desktop does not expose this computer remotely, but its Code tab can run local actions"}},
    {kLoginUpdate, SurfaceId::Terminal, std::nullopt, kLoginTerminal},
    {kLoginUpdate, SurfaceId::Remote, std::nullopt, kLoginTerminal},
    {kLoginUpdate, SurfaceId::Desktop, std::nullopt,
     {"邮箱验证码登录；自动更新已关，由本软件验证后再替换",
      "Sign-in with an emailed code; automatic updates are off, and Vorlo replaces the app only after checking the new version"}},
};

constexpr Text kAdviceDesktop = {"日常工作用终端，桌面版只用来看",
                                 "Work in the terminal day to day; use the Desktop app only to read"};
constexpr Text kAdviceRemote = {"不用网页远程时关掉它；用时保持权限模式为默认，让可疑操作弹确认",
                                "Turn remote control off when not in use; keep the default permission mode so "
                                "suspicious actions ask first"};
constexpr Text kAdvicePlatform = {"这是平台限制；用 Mac 或 Linux 可得满分",
                                  "Windows sets this limit; on a Mac or Linux it scores full points"};

// Standard advice, used where no correction brings its own. Sign-in isolation and sign-in with
// updates have no row, so they carry advice only when a correction sets it.
constexpr ReasonRow kAdvice[] = {
    {kFence, SurfaceId::Desktop, std::nullopt, kAdviceDesktop},
    {kComponents, SurfaceId::Desktop, std::nullopt, kAdviceDesktop},
    {kRemoteReach, SurfaceId::Remote, std::nullopt, kAdviceRemote},
    {kFence, SurfaceId::Terminal, Platform::Windows, kAdvicePlatform},
    {kComponents, SurfaceId::Terminal, Platform::Windows, kAdvicePlatform},
    {kFence, SurfaceId::Remote, Platform::Windows, kAdvicePlatform},
    {kComponents, SurfaceId::Remote, Platform::Windows, kAdvicePlatform},
};

// Notes and advice set by the corrections.
constexpr Text kNoteUnfenced = {"此刻有 Claude 在隔离外运行", "A Claude process is running outside isolation right now"};
constexpr Text kAdviceUnfenced = {"重开一次 Claude", "Reopen Claude once"};
constexpr Text kNoteRemoteSkips = {"网页远程当前跳过全部确认", "Remote sessions currently skip every confirmation"};
constexpr Text kNoteDesktopPolicy = {"桌面版的通道设置没有生效", "The Desktop app's channel setting isn't in effect"};
constexpr Text kAdviceDesktopPolicy = {"运行「检测」并修复桌面版设置", "Run the check-up and fix the Desktop app's setting"};
constexpr Text kNoteReadable = {"登录信息可被同一用户的任意程序读取",
                                "Sign-in details are readable by any program of the same user"};
constexpr Text kNoteLoose = {"登录信息文件权限过宽", "Others can read the sign-in file"};
constexpr Text kAdviceLoose = {"运行「检测」并修复登录信息文件权限", "Run the check-up and fix who can read the sign-in file"};

// Chinese joins with its full-width marks, English with its own.
constexpr Text kNoteSep = {"；", ". "};  // U+FF1B
constexpr Text kNotIsolatedPrefix = {"隔离后", "Once isolated"};
constexpr Text kPrefixSep = {"：", ": "};  // U+FF1A

// The first match wins, so a row without a platform would hide a more specific one placed after
// it. The result points into the table and is null when no row fits.
const Text* find_row(const ReasonRow* rows, std::size_t n, Dim dim, SurfaceId id, Platform platform) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = rows[i];
        if (r.dim == dim && r.surface == id && (!r.platform || *r.platform == platform)) return &r.text;
    }
    return nullptr;
}

// Null means that the pair is not rated, which differs from a rating of 0.
const Points* base_points(SurfaceId id, Platform platform) {
    for (const auto& r : kBase) {
        if (r.surface == id && r.platform == platform) return &r.points;
    }
    return nullptr;
}

// Both limits belong to the higher band. Terminal on a Mac starts at 90: readable sign-in details
// bring it to 86, still High, while loose file permissions alone bring it to 84, which is Medium.
Band band_of(int total) {
    if (total >= 85) return Band::High;
    if (total >= 70) return Band::Medium;
    return Band::Low;
}

}  // namespace

// Without isolation the result is a forecast: the base points stay uncorrected and the reasons say
// they apply once isolated.
SurfaceDetails score(SurfaceId id, Platform platform, const SurfaceInput& in, Language lang) {
    SurfaceDetails out;
    out.id = id;
    out.label = kSurfaceLabels[static_cast<std::size_t>(id)].pick(lang);
    out.live = in.isolation_active;
    out.basis = kBasis.pick(lang);

    const Points* base = base_points(id, platform);
    // The label, live flag and basis are already set, so an unrated surface can still be named.
    // Its score stays unset and its dimensions stay empty.
    if (!base) return out;  // not scored on this platform
    Points pts = *base;
    // Both arrays start out null, meaning that no correction has spoken for the dimension. They
    // hold one entry per dimension, so a later correction replaces the texts of an earlier one,
    // while the points lost add up.
    std::array<const Text*, kDims> note{};
    std::array<const Text*, kDims> advice{};

    // The corrections describe faults in running isolation, so they are skipped when there is none
    // to judge.
    if (in.isolation_active) {
        // Remote sessions share the terminal's flag, so one unfenced terminal process lowers both
        // of these surfaces.
        const bool unfenced = id == SurfaceId::Desktop ? in.unfenced_desktop : in.unfenced_terminal;
        if (unfenced) {
            // Integer halving: 20 becomes 10 and 12 becomes 6.
            pts[kFence] /= 2;
            note[kFence] = &kNoteUnfenced;
            advice[kFence] = &kAdviceUnfenced;
        }
        if (id == SurfaceId::Remote && in.remote_control_running && in.remote_skips_confirmations) {
            // A ceiling rather than a deduction: the 12 base points for remote become 6, and a
            // lower base value would stay as it is.
            pts[kRemoteReach] = std::min(pts[kRemoteReach], 6);
            note[kRemoteReach] = &kNoteRemoteSkips;
            // Null leaves the choice to the kAdvice lookup below, which for this dimension finds
            // the advice to turn remote control off.
            advice[kRemoteReach] = nullptr;
        }
        // An unset value means the policy state is not known and costs nothing; only a definite
        // false counts.
        if (id == SurfaceId::Desktop && in.desktop_policy_in_effect.has_value() && !*in.desktop_policy_in_effect) {
            // This comes after the halving and takes over its note and advice. For Desktop on a
            // Mac, 12 is halved to 6 and then capped at 4; without the unfenced process it goes
            // from 12 straight to 4.
            pts[kFence] = std::min(pts[kFence], 4);
            note[kFence] = &kNoteDesktopPolicy;
            advice[kFence] = &kAdviceDesktopPolicy;
        }
        if (in.credentials_readable) {
            // No floor is needed while the base values here are 10 and 14. A base below 4 would go
            // negative and wrap in the cast to an unsigned byte.
            pts[kCredentials] -= 4;
            note[kCredentials] = &kNoteReadable;
            advice[kCredentials] = nullptr;
        }
        if (in.credentials_loose) {
            // Adds to the deduction above: the terminal's 14 goes to 10 and then 4, the Desktop
            // app's 10 to 6 and then 0. The floor keeps a smaller base from going negative. With
            // both conditions true, only this note is shown.
            pts[kCredentials] = std::max(pts[kCredentials] - 6, 0);
            note[kCredentials] = &kNoteLoose;
            advice[kCredentials] = &kAdviceLoose;
        }
    }

    int total = 0;
    for (std::size_t d = 0; d < kDims; ++d) {
        const Dim dim = static_cast<Dim>(d);
        DimensionScore ds;
        ds.id = static_cast<DimensionId>(d);
        ds.label = kDimLabels[d].pick(lang);
        // The narrowing cast relies on the value lying between 0 and 20, which the base table and
        // the corrections keep.
        ds.points = static_cast<std::uint8_t>(pts[d]);
        ds.max = 20;
        const Text* standard = find_row(kReasons, std::size(kReasons), dim, id, platform);
        std::string reason = standard ? standard->pick(lang) : std::string();
        // The finding goes before the standard reason, as in "Others can read the sign-in file.
        // Only the system can read the channel's key; ...".
        if (note[d]) reason = note[d]->pick(lang) + kNoteSep.pick(lang) + reason;
        // Never meets a note, since notes are set only while isolation is active. The result reads
        // "Once isolated: " followed by the standard reason.
        if (!in.isolation_active) reason = kNotIsolatedPrefix.pick(lang) + kPrefixSep.pick(lang) + reason;
        ds.reason = std::move(reason);
        // Advice from a correction comes first, as it answers what is wrong now. With neither kind
        // present, improve is left untouched.
        const Text* adv = advice[d] ? advice[d] : find_row(kAdvice, std::size(kAdvice), dim, id, platform);
        if (adv) ds.improve = adv->pick(lang);
        total += pts[d];
        out.dimensions.push_back(std::move(ds));
    }
    // Five values of at most 20 make at most 100, which fits the byte. Setting the score also
    // marks the surface as rated for summaries().
    out.score = static_cast<std::uint8_t>(total);
    out.band = band_of(total);
    return out;
}

// Gives one entry per surface in a fixed order, unrated ones included, so a caller can list them
// as unavailable.
std::vector<Surface> summaries(Platform platform, const SurfaceInput& in, SurfaceId preferred, Language lang) {
    std::vector<Surface> out;
    for (SurfaceId id : {SurfaceId::Terminal, SurfaceId::Remote, SurfaceId::Desktop}) {
        // Scoring in full keeps the list and the detail view from disagreeing, at the cost of
        // building reasons that are dropped here.
        SurfaceDetails d = score(id, platform, in, lang);
        Surface s;
        s.id = id;
        s.label = std::move(d.label);
        s.score = d.score;
        s.band = d.band;
        s.available = d.score.has_value();
        // Compares the choice alone, so a preferred surface stays selected even when it is not
        // available on this platform.
        s.selected = id == preferred;
        s.live = in.isolation_active;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace vorlo::surface
