/*
 * Turns one set of observations about the machine into a five-row health report, a list of offered
 * fixes and a summary. Each row has a rule that reads the shared input, collects detail lines,
 * then settles on one level, one text and perhaps a fix. The rules write no shared state and do
 * not depend on each other. Their raw results are then given a title and filled text in the chosen
 * language, and the worst level is carried into the summary. Nothing here touches the system:
 * fixes are only described as data for the caller.
 */
#include "core/health_evaluate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "base/text.hpp"
#include "core/health_text.hpp"
#include "health_fill.hpp"
#include "health_texts.hpp"
#include "ipc/names.hpp"

namespace vorlo::health {

namespace {

using T = HealthTextId;

constexpr std::string_view kDot = " · ";
constexpr std::string_view kArrow = " → ";
constexpr std::string_view kKeychainItem = "Claude Code-credentials";

struct RowTitle {
    std::string_view zh;
    std::string_view en;
};

// Indexed by HealthRowId.
constexpr std::array<RowTitle, 5> kRowTitles = {{
    {"Claude 都纳入隔离了吗", "Is every Claude isolated?"},
    {"隔离措施到位了吗", "Is isolation in place?"},
    {"登录信息安全吗", "Are your sign-in details safe?"},
    {"专用通道通不通", "Is the channel working?"},
    {"有没有其他软件干扰", "Any other software interfering?"},
}};

struct LayerName {
    std::string_view zh;
    std::string_view en;
};

// Indexed by SettingsLayerKind.
constexpr std::array<LayerName, 8> kLayerNames = {{
    {"统一配置", "managed"},
    {"项目本地", "project local"},
    {"项目", "project"},
    {"项目 MCP", "project MCP"},
    {"用户", "user"},
    {"全局状态", "global state"},
    {"配置目录", "config folder"},
    {"编辑器", "editor"},
}};

// A row before it becomes a Row: the text is named, not yet filled.
struct RowOut {
    // When set, to_row picks the counted wording and fills this number in; when empty, the plain
    // wording is used.
    std::optional<std::size_t> count;
    // The fix for the row as a whole, which evaluate copies into the outcome. Fixes for single
    // lines sit on the details instead.
    std::optional<FixAction> fix;
    std::vector<Detail> details;
    HealthLevel level = HealthLevel::Ok;
    HealthTextId text = HealthTextId::EntriesAllIncluded;
};

// Shared by the row rules: the input and its language.
struct Ctx {
    // A reference, so a Ctx must not outlive the input it was built from.
    const HealthInput& in;

    std::string_view t(HealthTextId id) const { return health_text(id, in.lang); }
    std::string_view lbl(DetailLabel l) const { return label(l, in.lang); }
    std::string dpath(std::string_view p) const { return display_path(in.home, p); }

    // Leaving out the level makes a line that passes no judgement, as for things not checked or
    // the fixed list of limits. Callers add a fix afterwards with with_fix.
    Detail line(DetailLabel l, std::string value, std::optional<HealthLevel> level = std::nullopt) const {
        return Detail{std::string(lbl(l)), std::move(value), level, std::nullopt, std::nullopt};
    }
};

// Builds a fresh string before returning, so v = cat({v, ...}) may read v while replacing it.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

// Lists the paths that could not be read for this row. The rules call it last and it leaves level
// and text alone, so an unreadable file adds a line but does not change the verdict.
void append_unread(const Ctx& c, HealthRowId row, RowOut& out) {
    for (const auto& n : c.in.not_observable)
        if (n.row == row)
            out.details.push_back(c.line(DetailLabel::unread, cat({c.dpath(n.path), kDot, c.t(T::Unreadable)})));
}

// Converts by number, so the labels for entry kinds must have the same numeric values as the
// kinds. A new kind needs a label at its own number.
DetailLabel entry_label(EntryKind k) { return static_cast<DetailLabel>(static_cast<std::uint8_t>(k)); }

// An Npm entry counts whatever its verification says, a Native one only when unverified.
// Unverified entries of other kinds are left to the milder EntriesUnverified branch.
bool unofficial(const EntryObservation& e) {
    return e.kind == EntryKind::Npm || (e.kind == EntryKind::Native && e.unverified);
}

// Finds the first known-bad record that fits an entry; without both a version and an extension id
// there is no match. Ids are compared without regard to ASCII case. The pointer refers into
// in.known_bad and is valid only while that list is unchanged.
const KnownBad* known_bad_match(const HealthInput& in, const EntryObservation& e) {
    if (!e.version || !e.extension_id) return nullptr;
    const std::string id = text::to_lower_ascii(*e.extension_id);
    for (const auto& k : in.known_bad) {
        if (text::to_lower_ascii(k.id) != id) continue;
        // An empty kinds list means the record applies to entries of any kind.
        if (!k.kinds.empty() && std::find(k.kinds.begin(), k.kinds.end(), e.kind) == k.kinds.end()) continue;
        if (!k.versions.contains(*e.version)) continue;
        return &k;
    }
    return nullptr;
}

// Collects lines for entries, executables and known problems, picks the verdict, then adds notes
// to the entry lines. The entry lines must be pushed first and nothing may be inserted before
// them, because later steps reach them through the entry's index.
RowOut entries_row(const Ctx& c) {
    const HealthInput& in = c.in;
    RowOut out;

    // Entry i's own line is details[i].
    for (const auto& e : in.entries) {
        std::string v = c.dpath(e.path);
        if (e.version) v = cat({v, kDot, *e.version});
        out.details.push_back(c.line(entry_label(e.kind), std::move(v), HealthLevel::Ok));
    }

    // Sets drop duplicates, so two links to one file are not seen as two installs: /a/claude and
    // /b/claude both leading to /c/claude give one target.
    std::set<std::string> targets, versions;
    for (const auto& p : in.path_claudes) {
        targets.insert(p.target);
        if (p.version) versions.insert(*p.version);
    }
    // Either difference is enough: two targets with the same version coexist, and so do two
    // versions reported for one target. Executables with no version add nothing to versions.
    const bool coexist = targets.size() >= 2 || versions.size() >= 2;
    for (const auto& p : in.path_claudes) {
        std::string v = c.dpath(p.path);
        if (p.target != p.path) v = cat({v, kArrow, c.dpath(p.target)});
        if (p.version) v = cat({v, kDot, *p.version});
        if (!p.on_path) v = cat({v, kDot, c.t(T::NotOnPath)});
        Detail d = c.line(DetailLabel::executable, std::move(v), coexist ? HealthLevel::Warn : HealthLevel::Ok);
        if (coexist) d.with_fix(DetailFix{RevealFile{p.path}});
        out.details.push_back(std::move(d));
    }

    bool known_bad = false;
    for (const auto& e : in.entries) {
        const KnownBad* k = known_bad_match(in, e);
        if (!k) continue;
        known_bad = true;
        const std::string& note = language::pick(in.lang, k->note_zh, k->note_en);
        // Both dereferences rely on known_bad_match, which returns a record only when id and
        // version are present.
        Detail d = c.line(DetailLabel::known_problem, cat({*e.extension_id, " ", *e.version, kDot, note}),
                          HealthLevel::Error);
        d.with_fix(DetailFix{RevealFile{e.path}});
        out.details.push_back(std::move(d));
    }

    std::size_t n_unofficial = 0, n_unisolated = 0, n_unverified = 0;
    // Collects each kind's wire name once, in sorted order, so two Npm installs put a single name
    // into the reinstall fix.
    std::set<std::string> unofficial_kinds;
    for (const auto& e : in.entries) {
        if (unofficial(e)) {
            ++n_unofficial;
            unofficial_kinds.insert(std::string(wire::name_of(e.kind)));
        }
        if (e.isolated == false) ++n_unisolated;
        if (e.unverified) ++n_unverified;
    }

    // First match wins, so the order of the branches is the order of importance. A lower finding
    // does not reach the headline, though its detail lines are still shown. Inserting a branch
    // changes which problem hides which.
    if (known_bad) {
        out.level = HealthLevel::Error;
        out.text = T::KnownBadExtension;
    } else if (in.entries.empty() && in.path_claudes.empty()) {
        out.level = HealthLevel::Warn;
        out.text = T::ClaudeNotInstalled;
    } else if (n_unofficial > 0) {
        out.level = HealthLevel::Warn;
        out.text = T::UnofficialInstall;
        out.count = n_unofficial;
        out.fix = ReinstallOfficial{{unofficial_kinds.begin(), unofficial_kinds.end()}};
        // Relies on details[i] belonging to entry i; the lines for executables and known problems
        // come after all of these.
        for (std::size_t i = 0; i < in.entries.size(); ++i)
            if (unofficial(in.entries[i])) out.details[i].level = HealthLevel::Warn;
    } else if (n_unisolated > 0) {
        out.level = HealthLevel::Warn;
        out.text = T::EntriesNotIsolated;
        out.count = n_unisolated;
        // Without protection switched on there is no fence to put back, so the row warns but
        // offers no fix.
        if (in.fence.protected_) out.fix = Refence{};
    } else if (!in.fence.wrapper_conflicts.empty()) {
        out.level = HealthLevel::Warn;
        out.text = T::EditorWrapperOther;
        out.count = in.fence.wrapper_conflicts.size();
    } else if (n_unverified > 0) {
        out.level = HealthLevel::Warn;
        out.text = T::EntriesUnverified;
        out.count = n_unverified;
    } else if (coexist) {
        out.level = HealthLevel::Warn;
        out.text = T::VersionsCoexist;
    } else {
        out.level = HealthLevel::Ok;
        out.text = T::EntriesAllIncluded;
        // Executables together count as at most one: no entries and three executables give 1, two
        // entries and three executables give 2. The earlier empty check means this is at least 1.
        out.count = std::max<std::size_t>(in.entries.size(), in.path_claudes.empty() ? 0 : 1);
    }

    // One install, one line: an unverified entry says so on its own line
    // rather than on a second one naming the same file.
    for (std::size_t i = 0; i < in.entries.size(); ++i) {
        const EntryObservation& e = in.entries[i];
        Detail& d = out.details[i];
        if (e.unverified) {
            // Extends the existing value, so path and version stay in front of the note.
            d.value = cat({d.value, kDot, c.lbl(DetailLabel::unverified)});
            d.level = HealthLevel::Warn;
            d.with_fix(DetailFix{RevealFile{e.path}});
        }
        if (e.isolated == false) d.level = HealthLevel::Warn;
    }
    // The editor's own setting is the user's to change: shown, never edited.
    for (const auto& file : in.fence.wrapper_conflicts) {
        Detail d = c.line(DetailLabel::editor_settings, cat({c.dpath(file), kDot, "claudeCode.claudeProcessWrapper"}),
                          HealthLevel::Warn);
        d.with_fix(DetailFix{RevealFile{file}});
        out.details.push_back(std::move(d));
    }

    append_unread(c, HealthRowId::Entries, out);
    return out;
}

// Our own file inside the home may be removed; anything else is only shown.
DetailFix remove_or_reveal(const Ctx& c, const std::string& path, bool ours) {
    if (ours && under_home(c.in.home, path)) return DetailFix{RemoveOurFile{path}};
    return DetailFix{RevealFile{path}};
}

// Gathers lines for rules, processes, leftovers, startup items and allowed ports whatever the
// verdict will be. The branches below then name the most serious finding.
RowOut fence_row(const Ctx& c) {
    const HealthInput& in = c.in;
    const FenceObservation& f = in.fence;
    RowOut out;

    // The rules get a line only while protection is on, since their absence is expected otherwise.
    // An empty optional means not checked and carries no level, unlike a false one, which is an
    // error.
    if (f.protected_) {
        if (!f.rules_present)
            out.details.push_back(c.line(DetailLabel::rules, std::string(c.t(T::NotChecked))));
        else if (*f.rules_present)
            out.details.push_back(c.line(DetailLabel::rules, "OK", HealthLevel::Ok));
        else
            out.details.push_back(c.line(DetailLabel::rules, "missing", HealthLevel::Error));
    }
    for (const auto& p : f.unfenced)
        out.details.push_back(
            c.line(DetailLabel::process, cat({p.name, " · pid ", std::to_string(p.pid), kDot, p.since}), HealthLevel::Warn));
    for (const auto& r : in.residue) {
        Detail d = c.line(DetailLabel::leftover, cat({c.dpath(r.path), kDot, r.what}), HealthLevel::Warn);
        // Leftovers are passed as ours, so the home check alone decides between removing and
        // revealing.
        d.with_fix(remove_or_reveal(c, r.path, true));
        out.details.push_back(std::move(d));
    }
    for (const auto& l : in.launch_items) {
        Detail d = c.line(DetailLabel::startup_item, cat({c.dpath(l.path), kDot, join(l.changes, ", ")}),
                          HealthLevel::Warn);
        d.with_fix(remove_or_reveal(c, l.path, l.ours));
        out.details.push_back(std::move(d));
    }
    for (auto port : f.allow_local_ports)
        out.details.push_back(c.line(DetailLabel::local_port, cat({std::to_string(port), kDot, c.t(T::LocalPortAllowed)}),
                                     HealthLevel::Ok));

    std::vector<std::string> residue_paths;
    for (const auto& r : in.residue) residue_paths.push_back(r.path);

    // An empty rules_present is not equal to false, so unchecked rules do not raise this error and
    // the later branches decide.
    if (f.protected_ && f.rules_present == false) {
        out.level = HealthLevel::Error;
        out.text = T::RulesMissing;
        out.fix = Refence{};
    } else if (!f.unfenced.empty()) {
        out.level = HealthLevel::Warn;
        out.text = T::ClaudeOutsideFence;
        // Processes outside the fence have no fix of their own here; the row offers one only if
        // there are leftovers to retire.
        if (!residue_paths.empty()) out.fix = RetireLeftovers{residue_paths};
    } else if (!in.residue.empty()) {
        out.level = HealthLevel::Warn;
        out.text = T::ResidueFound;
        out.count = in.residue.size();
        out.fix = RetireLeftovers{residue_paths};
    } else if (!in.launch_items.empty()) {
        out.level = HealthLevel::Warn;
        // There is no fix for the whole row, because each startup item already carries its own
        // remove or reveal.
        out.text = T::StartupItemChanges;
    } else {
        out.level = HealthLevel::Ok;
        out.text = f.protected_ ? T::FenceInPlace : T::NotIsolatedNoResidue;
    }

    append_unread(c, HealthRowId::FenceAndResidue, out);
    return out;
}

// Judges three places where sign-in details may be kept: the keychain, the credentials file and
// the account record. An open keychain outranks an open file, which outranks an account that is no
// longer signed in.
RowOut credentials_row(const Ctx& c) {
    const HealthInput& in = c.in;
    const CredentialExtras& cr = in.credentials;
    RowOut out;

    if (in.keychain_open) {
        if (*in.keychain_open)
            out.details.push_back(c.line(DetailLabel::keychain, "Claude Code-credentials · any app of this user",
                                         HealthLevel::Error));
        else
            out.details.push_back(
                c.line(DetailLabel::keychain, "Claude Code-credentials · restricted", HealthLevel::Ok));
    }
    for (const auto& name : cr.keychain_items) {
        // The block above already gave this item a line with its access state. When that state is
        // unknown, the item is listed here as merely present.
        if (in.keychain_open && name == kKeychainItem) continue;
        out.details.push_back(c.line(DetailLabel::keychain, cat({name, kDot, c.t(T::Present)}), HealthLevel::Ok));
    }

    bool file_open = false;
    if (in.credentials_file) {
        const auto& [path, mode] = *in.credentials_file;
        // Tests the group and other permission bits: 0644 & 0077 is 0044, so the file is open,
        // while 0600 gives 0. The owner's bits play no part.
        file_open = (mode & 0077u) != 0;
        char bits[16];
        // Masks off the file type bits, so a mode of 0100600 is shown as 0600.
        std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(mode & 07777u));
        out.details.push_back(c.line(DetailLabel::sign_in_file, cat({c.dpath(path), kDot, bits}),
                                     file_open ? HealthLevel::Error : HealthLevel::Ok));
    }

    // A path that is set but empty counts as no file; otherwise the line would start with a blank
    // path and the reveal would have no target.
    const bool has_file = cr.account_file && !cr.account_file->empty();
    if (cr.account) {
        std::string base = has_file ? cat({c.dpath(*cr.account_file), kDot, *cr.account}) : *cr.account;
        if (cr.signed_in) {
            out.details.push_back(c.line(DetailLabel::account, cat({base, kDot, c.t(T::SignedIn)}), HealthLevel::Ok));
        } else {
            Detail d = c.line(DetailLabel::account, std::move(base), HealthLevel::Warn);
            if (has_file) d.with_fix(DetailFix{RevealFile{*cr.account_file}});
            out.details.push_back(std::move(d));
        }
    }

    if (in.keychain_open == true) {
        out.level = HealthLevel::Error;
        out.text = T::KeychainOpen;
        // The keychain supplies the text but has no fix here, so the file's fix is offered when
        // the file is open too. Reading the optional is valid because file_open is true only if it
        // was set.
        if (file_open) out.fix = RestrictFile{in.credentials_file->first};
    } else if (file_open) {
        out.level = HealthLevel::Error;
        out.text = T::CredentialsFileOpen;
        out.fix = RestrictFile{in.credentials_file->first};
    } else if (cr.account && !cr.signed_in) {
        out.level = HealthLevel::Warn;
        out.text = T::OldSignIn;
    } else {
        // Nothing in the keychain or on disk is nothing "stored safely".
        const bool stored = in.keychain_open.has_value() || in.credentials_file.has_value() ||
                            !cr.keychain_items.empty() || cr.account.has_value() || cr.signed_in;
        // A restricted keychain item also counts as stored: has_value is true for false as well.
        out.level = HealthLevel::Ok;
        out.text = stored ? T::CredentialsSafe : T::NothingStored;
    }

    append_unread(c, HealthRowId::Credentials, out);
    return out;
}

// The exit-and-lookups verdict, first match wins.
struct ExitVerdict {
    HealthLevel level;
    HealthTextId text;
};

// Takes the number of foreign network settings as others. Redirected hosts come first, because
// they are an error whether or not a channel is configured. With a channel configured and
// reachable, others at 0 and resolver_seen false, the result is ChannelOk.
ExitVerdict exit_verdict(const ExitDnsObservation& x, bool hosts_redirected, std::size_t others) {
    if (hosts_redirected) return {HealthLevel::Error, T::AddressesRedirected};
    if (!x.exit_configured) return {HealthLevel::Warn, others == 0 ? T::NoChannel : T::OtherNetworkSettings};
    // Not checked is no finding: nothing to handle, and not counted as one.
    if (!x.exit_reachable) {
        // This text is in kNeutralTexts, so the row comes out as neutral rather than as a pass.
        if (others == 0) return {HealthLevel::Ok, T::NotChecked};
        return {HealthLevel::Warn, T::OtherNetworkSettings};
    }
    // The optional is known to be set here, since the check above returned otherwise. A dead
    // channel outranks foreign settings, which then show only in their own lines.
    if (!*x.exit_reachable) return {HealthLevel::Error, x.exit_refused ? T::ChannelRefused : T::ChannelUnreachable};
    if (others > 0) return {HealthLevel::Warn, T::OtherNetworkSettings};
    if (!x.resolver_seen) return {HealthLevel::Ok, T::ChannelOkLookupsUnseen};
    if (*x.resolver_seen) return {HealthLevel::Warn, T::LookupsBypassChannel};
    return {HealthLevel::Ok, T::ChannelOk};
}

// Lists the channel address, lookups, blocked ports, rewritten hosts and network settings, then
// asks exit_verdict for the level. Addresses go through mask_ip and setting values through a mask
// before they are put into a line.
RowOut exit_row(const Ctx& c) {
    const HealthInput& in = c.in;
    const ExitDnsObservation& x = in.exit_dns;
    RowOut out;

    if (x.exit_address) out.details.push_back(c.line(DetailLabel::channel_address, mask_ip(*x.exit_address), HealthLevel::Ok));
    if (!x.resolver_seen)
        out.details.push_back(c.line(DetailLabel::site_lookups, std::string(c.t(T::NotChecked))));
    else if (*x.resolver_seen)
        out.details.push_back(c.line(DetailLabel::site_lookups, "system resolver observed", HealthLevel::Warn));
    else
        out.details.push_back(c.line(DetailLabel::site_lookups, "OK", HealthLevel::Ok));
    for (auto port : x.blocked_ports)
        out.details.push_back(c.line(DetailLabel::local_port, std::to_string(port) + " · blocked", HealthLevel::Warn));
    for (const auto& h : in.hosts) {
        Detail d = c.line(DetailLabel::address_rewrite,
                          cat({h.file, ":", std::to_string(h.line), kDot, h.host, kArrow, mask_ip(h.ip)}),
                          HealthLevel::Error);
        d.with_fix(DetailFix{RevealFile{h.file}});
        out.details.push_back(std::move(d));
    }

    // Counts only settings classified as Other. It must be complete before exit_verdict runs, so
    // the verdict comes after the loop.
    std::size_t others = 0;
    for (const auto& s : in.network_settings) {
        const SettingVerdict verdict = classify(s.kind, s.value, in.engine_ports);
        const DetailLabel l = s.kind == SettingKind::Key              ? DetailLabel::api_key
                              : s.kind == SettingKind::PackageSource ? DetailLabel::package_source
                                                                     : DetailLabel::network_setting;
        std::string v = c.dpath(s.file);
        if (s.line) v += ":" + std::to_string(*s.line);
        // The unmasked value goes to classify alone; the line shows a masked form chosen by kind.
        // A line reads like file:12 · NAME=masked value.
        v = cat({v, kDot, s.name, "=", s.kind == SettingKind::Key ? mask_secret(s.value) : mask_url(s.value)});
        // The value is left empty for now because the branches below still add notes to v; it is
        // moved in at the end of the loop body.
        Detail d = c.line(l, "", HealthLevel::Ok);
        if (verdict == SettingVerdict::Ours) {
            v = cat({v, kDot, c.t(T::PointsAtUs)});
        } else if (verdict == SettingVerdict::Official) {
            v = cat({v, kDot, c.t(T::OfficialAddress)});
        } else if (verdict == SettingVerdict::Other) {
            ++others;
            d.level = HealthLevel::Warn;
            // Tested before editable, so a managed setting is only revealed even if it is marked
            // as editable.
            if (s.source == SettingSource::Managed) {
                v = cat({v, kDot, c.t(T::ReportedOnly)});
                d.with_fix(DetailFix{RevealFile{s.file}});
            } else if (s.editable && s.line) {
                d.with_fix(DetailFix{CommentOutLine{s.file, *s.line}});
            } else {
                d.with_fix(DetailFix{RevealFile{s.file}});
            }
        }
        d.value = std::move(v);
        out.details.push_back(std::move(d));
    }

    const ExitVerdict verdict = exit_verdict(x, !in.hosts.empty(), others);
    out.level = verdict.level;
    out.text = verdict.text;

    append_unread(c, HealthRowId::ExitAndDns, out);
    return out;
}

// Reports whatever can override or interfere with the settings, then the layers and the fixed
// limits. Only an overriding profile or another network app moves the level; the layers are shown
// for information.
RowOut coexistence_row(const Ctx& c) {
    const HealthInput& in = c.in;
    RowOut out;

    // First: it decides whether Claude Code reads this product's settings at all.
    if (const auto& profile = in.coexistence.overriding_profile) {
        Detail d = c.line(DetailLabel::managed_settings, cat({c.dpath(*profile), kDot, c.t(T::ProfileFollowed)}),
                          HealthLevel::Error);
        d.with_fix(DetailFix{RevealFile{*profile}});
        out.details.push_back(std::move(d));
    }
    for (const auto& app : in.coexistence.other_apps)
        out.details.push_back(c.line(DetailLabel::other_network_app, app, HealthLevel::Warn));
    if (!in.settings_layers.empty())
        out.details.push_back(c.line(DetailLabel::precedence, std::string(c.t(T::Precedence)), HealthLevel::Ok));
    for (const auto& s : in.settings_layers) {
        using L = SettingsLayerKind;
        const DetailLabel l = s.layer == L::Managed        ? DetailLabel::managed_settings
                              : s.layer == L::ConfigFolder ? DetailLabel::config_folder
                              : s.layer == L::Editor       ? DetailLabel::editor_settings
                                                           : DetailLabel::settings_layer;
        // A layer code outside the table is shown by its number.
        const auto code = static_cast<std::size_t>(s.layer);
        // The bounds check comes before the table is indexed, so a code of 8 prints "8" instead of
        // reading past the end.
        std::string v = code < kLayerNames.size()
                            ? std::string(language::pick(in.lang, kLayerNames[code].zh, kLayerNames[code].en))
                            : std::to_string(code);
        v = cat({v, kDot, c.dpath(s.path)});
        if (!s.keys.empty()) v = cat({v, kDot, join(s.keys, ", ")});
        if (s.layer == L::Managed) v = cat({v, kDot, c.t(T::ReportedOnly)});
        Detail d = c.line(l, std::move(v), HealthLevel::Ok);
        d.with_fix(DetailFix{RevealFile{s.path}});
        out.details.push_back(std::move(d));
    }
    // These lines appear on every run, whatever was found. They have no level, because they
    // describe limits rather than results.
    for (T t : {T::LimitCowork, T::LimitSystemLookups, T::LimitBrowserSignIn})
        out.details.push_back(c.line(DetailLabel::limits, std::string(c.t(t))));

    if (in.coexistence.overriding_profile) {
        out.level = HealthLevel::Error;
        out.text = T::ProfileOverrides;
    } else if (!in.coexistence.other_apps.empty()) {
        out.level = HealthLevel::Warn;
        out.text = T::OtherNetworkApp;
    } else {
        out.level = HealthLevel::Ok;
        out.text = T::NoInterference;
    }

    append_unread(c, HealthRowId::Coexistence, out);
    return out;
}

// Revealing a file solves nothing by itself, so a row whose lines offer just that does not claim
// to have a fix.
bool counts_as_fix(const Detail& d) {
    return d.fix && !std::holds_alternative<RevealFile>(d.fix->kind);
}

// The texts of an "ok" row that checked nothing, or found isolation off.
constexpr HealthTextId kNeutralTexts[] = {T::NotIsolatedNoResidue, T::NotChecked};

// Turns a rule's result into the final row. The title is looked up by the id's number, so
// kRowTitles must keep the order of HealthRowId and cover each id.
Row to_row(const Ctx& c, HealthRowId id, RowOut out) {
    Row row;
    row.id = id;
    const RowTitle& title = kRowTitles[static_cast<std::size_t>(id)];
    row.title = std::string(language::pick(c.in.lang, title.zh, title.en));
    row.level = out.level;
    row.text = out.count ? fill_n(health_text(out.text, c.in.lang, *out.count), *out.count) : std::string(c.t(out.text));
    // True for a row fix or for any line with a real one. It reads out.details, so it must stay
    // ahead of the move on the next statement.
    row.fix_available = out.fix.has_value() || std::any_of(out.details.begin(), out.details.end(), counts_as_fix);
    row.details = std::move(out.details);
    // Needs both an Ok level and a listed text, so a warning or an error is not marked neutral.
    row.neutral = out.level == HealthLevel::Ok &&
                  std::find(std::begin(kNeutralTexts), std::end(kNeutralTexts), out.text) != std::end(kNeutralTexts);
    return row;
}

}  // namespace

// Runs the rules and assembles the outcome. A row with no fix of its own adds nothing to
// outcome.fixes, so that list can be shorter than the rows and is keyed by row id.
HealthOutcome evaluate(const HealthInput& in) {
    const Ctx c{in};
    using Rule = RowOut (*)(const Ctx&);
    // The order here is the order of the rows in the report. A new row needs an entry here, a
    // title in kRowTitles and a larger size for both arrays.
    const std::array<std::pair<HealthRowId, Rule>, 5> rules = {{
        {HealthRowId::Entries, entries_row},
        {HealthRowId::FenceAndResidue, fence_row},
        {HealthRowId::Credentials, credentials_row},
        {HealthRowId::ExitAndDns, exit_row},
        {HealthRowId::Coexistence, coexistence_row},
    }};

    HealthOutcome outcome;
    HealthLevel worst = HealthLevel::Ok;
    std::size_t not_ok = 0;
    for (const auto& [id, rule] : rules) {
        RowOut out = rule(c);
        // Copies the fix before out is moved into to_row, which keeps only the fact that one
        // exists.
        if (out.fix) outcome.fixes.emplace_back(id, *out.fix);
        Row row = to_row(c, id, std::move(out));
        // Relies on HealthLevel being declared from mild to severe. Levels Ok, Warn, Error, Ok, Ok
        // give Error as the worst and a not_ok of 2.
        if (row.level > worst) worst = row.level;
        if (row.level != HealthLevel::Ok) ++not_ok;
        outcome.report.rows.push_back(std::move(row));
    }
    outcome.report.summary = HealthSummary{worst, summary_text(worst, not_ok, in.lang)};
    return outcome;
}

}  // namespace vorlo::health
