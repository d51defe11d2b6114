// "health.run": one check-up, the daemon's view and the app's merged, returned
// and kept as the last report.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "backend/claude_installs.hpp"
#include "backend/health_fix.hpp"
#include "backend/health_run.hpp"
#include "backend/health_scan.hpp"
#include "backend/real_backend.hpp"
#include "core/health_text.hpp"
#include "ipc/local_ports.hpp"
#include "texts/translate.hpp"

namespace vorlo {

using nlohmann::json;

namespace health {

namespace {

constexpr std::array kRowOrder = {HealthRowId::Entries, HealthRowId::FenceAndResidue, HealthRowId::Credentials,
                                  HealthRowId::ExitAndDns, HealthRowId::Coexistence};

Row from_daemon(const HealthRow& d) {
    Row row{d.id, d.title, d.level, d.text, d.fix_available, {}, d.neutral};
    // Each line keeps its own verdict: a line the daemon gave none ("not
    // checked") is shown as having none, whatever its row's level.
    for (const auto& detail : d.details)
        row.details.push_back(Detail{detail.label, detail.value, detail.level, std::nullopt, std::nullopt});
    return row;
}

// "~/x" stands for the same file as any value ending in "/x": the app writes
// the home as "~", the daemon writes it out.
bool same_place(const std::string& app_value, const std::string& listed) {
    if (app_value == listed) return true;
    if (app_value.size() < 2 || app_value.front() != '~') return false;
    return std::string_view(listed).ends_with(std::string_view(app_value).substr(1));
}

bool repeats(const Detail& a, const std::vector<Detail>& listed) {
    return std::any_of(listed.begin(), listed.end(), [&](const Detail& d) {
        if (d.label != a.label) return false;
        // A detail without a level only tells what the row already shows.
        return !a.level || same_place(a.value, d.value);
    });
}

Row combined(Row d, const Row& a, Language lang) {
    // On a tie the daemon's text stands, unless all it says is that it did
    // not check what the app did.
    const std::string_view not_checked = not_checked_text(lang);
    if (a.level > d.level || (a.level == d.level && d.text == not_checked && a.text != not_checked)) {
        d.level = std::max(d.level, a.level);
        d.text = a.text;
        d.neutral = a.neutral;
    }
    d.fix_available = d.fix_available || a.fix_available;
    for (const auto& detail : a.details)
        if (!repeats(detail, d.details)) d.details.push_back(detail);
    return d;
}

// The user's other software is the app's to see: its coexistence row stands,
// unless the daemon found something there (a profile Claude Code follows
// instead of the managed settings). Then the daemon's findings lead the
// app's details, and the worse level and its text win (the daemon's on a tie).
Row coexistence(const HealthRow& d, Row a) {
    if (d.level == HealthLevel::Ok) return a;
    Row daemon = from_daemon(d);
    std::vector<Detail> details;
    for (auto& detail : daemon.details) {
        const bool listed = std::any_of(a.details.begin(), a.details.end(), [&](const Detail& x) {
            return x.label == detail.label && x.value == detail.value;
        });
        if (!listed) details.push_back(std::move(detail));
    }
    for (auto& detail : a.details) details.push_back(std::move(detail));
    a.details = std::move(details);
    if (d.level >= a.level) {
        a.level = d.level;
        a.text = d.text;
    }
    a.fix_available = a.fix_available || d.fix_available;
    return a;
}

constexpr std::string_view kDot = " · ";

constexpr std::string_view kArrow = " → ";

// The path a Claude entry's line starts with, as a file of the app's.
std::filesystem::path shown_path(const std::string& value, const std::filesystem::path& home) {
    const std::string path = value.substr(0, std::min(value.find(kDot), value.find(kArrow)));
    if (path == "~") return home;
    if (path.starts_with("~/")) return home / path.substr(2);
    return path;
}

}  // namespace

// The daemon and the app each list the Claude copies they see, by paths of
// their own (a link, the version it leads to): one line per install, the
// one with the worse verdict, first on a tie. A program found on the search
// path adds nothing beside its install's own line unless it warns.
void one_line_per_install(std::vector<Detail>& details, Language lang, const std::filesystem::path& home) {
    std::set<std::string> entry_labels;
    for (auto k = static_cast<std::uint8_t>(DetailLabel::native); k <= static_cast<std::uint8_t>(DetailLabel::windsurf);
         ++k)
        entry_labels.insert(std::string(label(static_cast<DetailLabel>(k), lang)));
    const std::string unverified(label(DetailLabel::unverified, lang));
    const std::string executable(label(DetailLabel::executable, lang));
    const std::string marker = std::string(kDot) + unverified;
    const auto install = [&](const Detail& d) { return install_of(shown_path(d.value, home)); };
    const auto names_install = [&](const Detail& d) { return entry_labels.contains(d.label) || d.label == unverified; };

    std::set<std::filesystem::path> listed;
    for (const auto& d : details)
        if (names_install(d)) listed.insert(install(d));

    std::vector<Detail> out;
    std::map<std::filesystem::path, std::size_t> line_of;  // install -> index in out
    for (auto& d : details) {
        if (d.label == executable && (!d.level || d.level == HealthLevel::Ok) && listed.contains(install(d))) continue;
        if (!names_install(d)) {
            out.push_back(std::move(d));
            continue;
        }
        auto [it, fresh] = line_of.try_emplace(install(d), out.size());
        if (fresh) {
            out.push_back(std::move(d));
            continue;
        }
        Detail& kept = out[it->second];
        const bool entry = entry_labels.contains(d.label);
        const bool kept_entry = entry_labels.contains(kept.label);
        // A separate "unverified" line folds into its install's own line.
        if (!entry) {
            if (kept_entry && !kept.value.ends_with(marker)) kept.value += marker;
            if (d.level > kept.level) kept.level = d.level;
            if (!kept.fix) {
                kept.fix = d.fix;
                kept.fix_id = d.fix_id;
            }
            continue;
        }
        if (!kept_entry || d.level > kept.level) {
            if (!kept_entry && !d.value.ends_with(marker)) d.value += marker;
            if (kept.level > d.level) d.level = kept.level;
            kept = std::move(d);
        }
    }
    details = std::move(out);
}

namespace {

template <class R>
const R* first_with(const std::vector<R>& rows, HealthRowId id) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const R& r) { return r.id == id; });
    return it == rows.end() ? nullptr : &*it;
}

}  // namespace

Report merge_reports(const HealthReport& daemon, const Report& app, Language lang, const std::filesystem::path& home) {
    Report out;
    for (HealthRowId id : kRowOrder) {
        const HealthRow* d = first_with(daemon.rows, id);
        const Row* a = first_with(app.rows, id);
        if (a && d && id == HealthRowId::Coexistence) {
            out.rows.push_back(coexistence(*d, *a));
        } else if (a && !d) {
            out.rows.push_back(*a);
        } else if (d && !a) {
            out.rows.push_back(from_daemon(*d));
        } else if (d && a) {
            out.rows.push_back(combined(from_daemon(*d), *a, lang));
        }
        if (id == HealthRowId::Entries && !out.rows.empty() && out.rows.back().id == id)
            one_line_per_install(out.rows.back().details, lang, home);
    }
    HealthLevel worst = HealthLevel::Ok;
    std::size_t attention = 0;
    for (const auto& r : out.rows) {
        worst = std::max(worst, r.level);
        if (r.level != HealthLevel::Ok) ++attention;
    }
    out.summary = HealthSummary{worst, summary_text(worst, attention, lang)};
    return out;
}

void home_relative(HealthReport& report, std::string_view daemon_home) {
    if (daemon_home.empty() || daemon_home == "/") return;
    const std::string prefix = std::string(daemon_home) + "/";
    for (auto& row : report.rows)
        for (auto& detail : row.details)
            if (detail.value.starts_with(prefix)) detail.value = "~/" + detail.value.substr(prefix.size());
}

}  // namespace health

namespace {

constexpr std::string_view kHealthOp = "health.run";

HealthRunLevel run_level(const json& args) {
    if (!args.is_object()) return HealthRunLevel::Quick;
    auto level = args.find("level");
    if (level == args.end()) return HealthRunLevel::Quick;
    auto read = health::read_name<HealthRunLevel>(*level);
    return read ? *read : HealthRunLevel::Quick;
}

}  // namespace

namespace health {

std::optional<health::HealthReport> daemon_report(RealBackend& backend, HealthRunLevel level) {
    const json level_arg{{"level", std::string(wire::name_of(level))}};
    auto answer = backend.daemon_call(Command::HealthRun, level_arg, DaemonClient::kHealthRunTimeout);
    if (!answer) return std::nullopt;
    auto read = health::read_report(*answer);
    if (!read) return std::nullopt;
    // The daemon names the user's files from its side (the same home below
    // "/" in the fake-root mode); shown as the app shows them.
    health::home_relative(*read, backend.mode().daemon_path(backend.config().home));
    return std::move(*read);
}

health_scan::ScanRequest scan_request(RealBackend& backend, bool with_port) {
    health_scan::ScanRequest request;
    const Settings settings = backend.settings_store().snapshot();
    {
        auto s = backend.lock_state();
        if (s->cached_state) {
            request.exit_configured = s->cached_state->exit.kind != ExitKind::None;
            request.state_rules_flag = s->cached_state->evidence.rules_present;
        } else {
            request.exit_configured = s->staged_exit.has_value() || s->exit_cache.has_value();
        }
        if (with_port) request.local_proxy_port = s->local_port;
    }
    request.home = backend.config().home;
    // A port is "allowed" only where rules are loaded to allow it: settings
    // reach them through the daemon, so without its rules none is listed.
    if (request.state_rules_flag)
        for (auto p : settings.allow_local_ports)
            if (allow_local_ports::holds(p)) request.allow_local_ports.push_back(p);
    request.english = language::english(settings.language);
    return request;
}

}  // namespace health

json RealBackend::cmd_health_run(const json& args) {
    const HealthRunLevel level = run_level(args);
    const std::string day = health::day_stamp();
    const std::string lang = language();
    progress(kHealthOp, 20, copy::translate(lang, "health.running"));

    // Whatever goes wrong on the daemon's side leaves the app's own report.
    const std::optional<health::HealthReport> daemon_report = health::daemon_report(*this, level);

    // Only after the daemon call: the state lock is never held across it.
    // The engine port carries the probe only while the daemon vouches for it
    // in this run.
    health_scan::ScanRequest request = health::scan_request(*this, daemon_report.has_value());
    request.full = level == HealthRunLevel::Full;
    const Settings settings = settings_.snapshot();
    Report report = health_scan::run(request).report;
    if (daemon_report) {
        report = health::merge_reports(*daemon_report, report, settings.language, request.home);
    } else {
        for (auto& row : report.rows)
            if (row.id == HealthRowId::Entries) health::one_line_per_install(row.details, settings.language, request.home);
    }

    progress(kHealthOp, 100, "");
    health::write_report_cache(config_.data_dir, day, report);
    return report.to_value();
}

}  // namespace vorlo
