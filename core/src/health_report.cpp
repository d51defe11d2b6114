/*
 * Turns a health report into JSON from the inside out: the report converts its rows, a row its
 * details, and a detail its fix, with levels and row ids written by their wire names. It also
 * derives a short id from what a fix does, looks up the action that belongs to a row, and builds
 * the summary sentence from a level and a count.
 */
#include "core/health_report.hpp"

#include "base/sha256.hpp"
#include "health_fill.hpp"
#include "health_texts.hpp"
#include "ipc/names.hpp"

namespace vorlo {

namespace {

// Joins several lambdas into one visitor by inheriting their call operators, so std::visit picks
// by the type held. A new fix kind without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The text that id() hashes. The leading kind keeps two fixes on the same path apart:
// "remove_our_file|/a|" and "reveal_file|/a|" give different ids. Changing any wording here
// changes the ids.
std::string identifying_text(const DetailFix& f) {
    return std::visit(Overload{
                          [](const RemoveOurFile& x) { return "remove_our_file|" + x.path + "|"; },
                          [](const CommentOutLine& x) {
                              return "comment_out_line|" + x.file + "|" + std::to_string(x.line);
                          },
                          [](const RevealFile& x) { return "reveal_file|" + x.path + "|"; },
                      },
                      f.kind);
}

}  // namespace

std::string DetailFix::id() const { return sha256_hex(identifying_text(*this)).substr(0, 12); }

nlohmann::json DetailFix::to_value() const {
    return std::visit(Overload{
                          [](const RemoveOurFile& x) {
                              return nlohmann::json{{"kind", "remove_our_file"}, {"path", x.path}};
                          },
                          [](const CommentOutLine& x) {
                              return nlohmann::json{{"kind", "comment_out_line"}, {"file", x.file}, {"line", x.line}};
                          },
                          [](const RevealFile& x) {
                              return nlohmann::json{{"kind", "reveal_file"}, {"path", x.path}};
                          },
                      },
                      kind);
}

Detail& Detail::with_fix(DetailFix f) {
    // Taken before the move below, which may leave f without its path.
    fix_id = f.id();
    fix = std::move(f);
    return *this;
}

nlohmann::json Detail::to_value() const {
    nlohmann::json v = nlohmann::json::object();
    v["label"] = label;
    v["value"] = value;
    if (level) v["level"] = wire::name_of(*level);
    if (fix) v["fix"] = fix->to_value();
    if (fix_id) v["fix_id"] = *fix_id;
    return v;
}

nlohmann::json Row::to_value() const {
    nlohmann::json ds = nlohmann::json::array();
    for (const auto& d : details) ds.push_back(d.to_value());
    nlohmann::json v{{"id", wire::name_of(id)}, {"title", title},
                     {"level", wire::name_of(level)}, {"text", text},
                     {"fix_available", fix_available}, {"details", std::move(ds)}};
    // Written only when true, so a reader must take a missing key as false.
    if (neutral) v["neutral"] = true;
    return v;
}

nlohmann::json Report::to_value() const {
    nlohmann::json rs = nlohmann::json::array();
    for (const auto& r : rows) rs.push_back(r.to_value());
    return nlohmann::json{{"summary", summary.to_value()}, {"rows", std::move(rs)}};
}

std::optional<FixAction> HealthOutcome::fix_for(HealthRowId row) const {
    // The first match wins; a row without an entry yields nullopt.
    for (const auto& [id, action] : fixes)
        if (id == row) return action;
    return std::nullopt;
}

namespace health {

std::string_view not_checked_text(Language lang) { return health_text(HealthTextId::NotChecked, lang); }

std::string_view unofficial_install_text(Language lang) {
    return health_text(HealthTextId::UnofficialInstall, lang);
}

std::string summary_text(HealthLevel level, std::size_t n, Language lang) {
    switch (level) {
        case HealthLevel::Ok:
            return std::string(health_text(HealthTextId::SummaryOk, lang));
        case HealthLevel::Warn:
            // The count is used twice: first to choose singular or plural, then to replace "{n}".
            // With n = 1 the English result is "1 item needs attention".
            return fill_n(health_text(HealthTextId::SummaryWarn, lang, n), n);
        case HealthLevel::Error:
            break;
    }
    return fill_n(health_text(HealthTextId::SummaryError, lang, n), n);
}

}  // namespace health

}  // namespace vorlo
