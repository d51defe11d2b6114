// "health.fix": the row's line fixes and its row-level repair, the daemon for
// what needs root, then a second scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "backend/health_fix.hpp"
#include "backend/health_records.hpp"
#include "backend/health_run.hpp"
#include "backend/real_backend.hpp"
#include "backend/reinstall.hpp"
#include "backend/clean_run.hpp"
#include "base/fail.hpp"
#include "core/clean_journal.hpp"
#include "core/clean_plan.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// The mask keeps the permission bits plus setuid, setgid and sticky, at most four octal digits, so
// the text fits the buffer: 0644 gives "0644" and 04755 gives "4755".
std::string octal4(unsigned bits) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", bits & 07777u);
    return buf;
}

std::string file_line(const fs::path& file, std::uint32_t line) {
    return path_text(file) + ":" + std::to_string(line);
}

BackupError gone_text(std::string text) { return BackupError{BackupError::Kind::Gone, std::move(text)}; }

// Resolves "." and ".." by text alone, without reading the disk: "/a/b/../c" becomes "/a/c". A
// ".." with nothing left to remove is dropped, so "/../x" becomes "/x". Links are not followed, so
// the result says where a path is written to lead, not where it ends up on disk.
fs::path lexical(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        if (part == ".") continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

// Reads each character's length from its lead byte, then checks that the bytes after it are
// continuation bytes. 0xC2 shifted right by 5 is 6, so it takes two bytes; a lone 0x80 fits no
// pattern, gets length 0 and fails. A sequence cut off by the end of the text fails too.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Splits at "/" and drops empty parts, so "/a//b/" gives "a" and "b". The views point into the
// caller's text, which has to outlive them.
std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Checks the path against the rules again at the moment of removal, copies it into the session,
// then removes it. A failed copy returns before anything is deleted.
Result<void, BackupError> remove_leftover(const fs::path& home, const std::string& path, BackupSession& session) {
    if (!health::fix_path(home, path)) return unexpected(BackupError::of(BackupError::Kind::NotWhitelisted, path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // A file that is already gone counts as done, because the state the fix wants is reached.
        // Any other lstat error is reported.
        if (errno == ENOENT) return {};
        return unexpected(BackupError::io(errno));
    }
    // Each call starts with the full budget, so one large leftover does not use up the allowance
    // of the next.
    std::uint64_t budget = backup::kPathBudget;
    VORLO_TRY_VOID(session.copy_path(path, "remove", budget));
    // Walked down from the home without following a link, so a folder on
    // the way swapped for one since the scan cannot lead the removal out.
    const fs::path rel = lexical(path).lexically_relative(lexical(home));
    if (auto r = clean::remove_path(home, rel.generic_string()); !r)
        return unexpected(BackupError{BackupError::Kind::Io, r.error().text});
    return {};
}

// What the fixes of one run share. They all write to the same backup session, so one run yields
// one backup however many lines it changes.
struct Work {
    FixOutcome& out;
    const fs::path& home;
    // Empty until a first change is attempted, so a run that has nothing to change in the user's
    // files makes no backup folder.
    std::optional<BackupSession> session;

    // A session for the next change; false (with the failure listed) when
    // its folder cannot be made.
    bool ensure_session(const std::string& fix_id) {
        if (session) return true;
        auto s = backup::create_session(home);
        if (!s) {
            out.failed.emplace_back(fix_id, s.error().display());
            return false;
        }
        session.emplace(std::move(*s));
        return true;
    }
};

// Sets one regular file to 0600. A missing file and one that already has that mode both return
// success without a manifest line.
Result<void, BackupError> tighten(const std::string& path, BackupSession& session) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(BackupError::io(errno));
    }
    // lstat reports a link as a link, so a link is refused here. chmod would follow it and change
    // the mode of the file it points to.
    if (!S_ISREG(st.st_mode)) return unexpected(BackupError::of(BackupError::Kind::Gone, path));
    const unsigned old_bits = st.st_mode & 07777;
    if (old_bits == 0600) return {};
    // Recorded before it is made, as every change: a mode the backup cannot
    // name is left as it is (and the daemon asked).
    backup::manifest_line(session, path, "-", "chmod " + octal4(old_bits) + " -> 0600", old_bits);
    VORLO_TRY_VOID(session.record());
    if (::chmod(path.c_str(), 0600) != 0) return unexpected(BackupError::io(errno));
    return {};
}

const Row* first_row(const Report& report, HealthRowId id) {
    auto it = std::find_if(report.rows.begin(), report.rows.end(), [&](const Row& r) { return r.id == id; });
    return it == report.rows.end() ? nullptr : &*it;
}

// Tells the fixes that can be applied without the user from those that merely point at a file. The
// answer decides which lines are chosen and whether a row still counts as repairable after the
// second scan.
bool automatic(const Detail& d) {
    return d.fix && !std::holds_alternative<RevealFile>(d.fix->kind);
}

// One check with the sources "health.run" merges: the app's quick scan and,
// with a daemon, its own report.
struct Checked {
    HealthOutcome app;
    std::optional<health::HealthReport> daemon;
    HealthRowId id;
    // Filled when the daemon gave a report; without one the app's report is read instead, as row()
    // does.
    Report merged;

    // The pointer leads into this object, so the Checked it came from has to stay alive while the
    // row is in use.
    const Row* row() const { return first_row(daemon ? merged : app.report, id); }
    // The daemon's row is not "ok", so it shows in the merged row.
    bool daemon_part_open() const {
        if (!daemon) return false;
        return std::any_of(daemon->rows.begin(), daemon->rows.end(),
                           [&](const health::HealthRow& r) { return r.id == id && r.level != HealthLevel::Ok; });
    }
    // Looks at the app's findings alone: the repair for the whole row first, then the fixes on its
    // single lines.
    bool app_repair_left() const {
        if (app.fix_for(id)) return true;
        const Row* own = first_row(app.report, id);
        return own && std::any_of(own->details.begin(), own->details.end(), automatic);
    }
};

// Used before and after the repair with the same request, so the two results differ by what
// changed in between and not by how the check was made.
Checked check(const FixContext& ctx, const health_scan::ScanRequest& quick, HealthRowId id, Language lang) {
    Checked c{health_scan::run(quick), std::nullopt, id, {}};
    if (ctx.daemon_report) c.daemon = ctx.daemon_report();
    if (c.daemon) c.merged = health::merge_reports(*c.daemon, c.app.report, lang, quick.home);
    return c;
}

}  // namespace

// Every key is written on each call, and a value that is not set becomes null, so a reader can
// rely on the same set of keys for success and failure.
ordered_json FixOutcome::to_value() const {
    ordered_json failures = ordered_json::array();
    for (const auto& [id, reason] : failed) failures.push_back(ordered_json{{"fix_id", id}, {"reason", reason}});
    ordered_json out;
    out["backup_path"] = text_or_null(backup_path);
    out["daemon"] = daemon ? ordered_json(*daemon) : ordered_json(nullptr);
    out["detail"] = text_or_null(detail);
    out["error_code"] = text_or_null(error_code);
    out["failed"] = std::move(failures);
    out["fixed"] = fixed;
    out["ok"] = ok;
    out["rechecked"] = row.has_value();
    out["row"] = row ? ordered_json(row->to_value()) : ordered_json(nullptr);
    return out;
}

namespace health {

bool fix_path(const fs::path& home, const fs::path& path) {
    const fs::path norm = lexical(path);
    const fs::path base = lexical(home);
    auto n = norm.begin();
    for (auto h = base.begin(); h != base.end(); ++h, ++n) {
        if (h->empty()) continue;  // a trailing separator of the home
        // Compares whole components, so "/Users/ab" is not taken to be below "/Users/a".
        if (n == norm.end() || *n != *h) return false;
    }
    std::vector<std::string> comps;
    for (; n != norm.end(); ++n) {
        std::string c = n->string();
        if (c.empty()) continue;
        // Matching sees only the components before the first one that is not UTF-8; a rule that
        // needs more components than that does not match.
        if (!valid_utf8(c)) break;
        comps.push_back(std::move(c));
    }
    // Nothing is left below the home when the path is the home itself, which must not be removed.
    if (comps.empty()) return false;
    for (const CleanRule& rule : clean::RULES) {
        // Left out are rules of other platforms and those marked system, thorough_only or special,
        // so a path that only such a rule covers is refused here.
        if (rule.platform != static_cast<std::uint8_t>(Platform::Macos) || rule.system || rule.thorough_only ||
            rule.special)
            continue;
        auto want = pieces(rule.path);
        // An empty rule would match every path, as it has no component to compare. A path shorter
        // than the rule is a parent of what the rule covers, and removing it would take more than
        // the rule allows.
        if (want.empty() || comps.size() < want.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < want.size() && match; ++i) match = clean::glob_match(want[i], comps[i]);
        if (match) return true;
    }
    return false;
}

// Takes the text between the first and second separator, cuts it at "=" and trims it. "~/.zshrc:12
// · export FOO=bar · note" gives "export FOO". Without a separator the result is empty, and
// comment_out then skips its comparison with the line.
std::string expected_text(std::string_view value) {
    constexpr std::string_view kSep = " \xC2\xB7 ";
    const std::size_t first = value.find(kSep);
    if (first == std::string_view::npos) return "";
    std::string_view piece = value.substr(first + kSep.size());
    if (auto second = piece.find(kSep); second != std::string_view::npos) piece = piece.substr(0, second);
    // Only the part before "=" is compared later, so a line whose value was edited since the scan
    // still matches while its name is unchanged.
    piece = piece.substr(0, piece.find('='));
    const auto b = piece.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return "";
    const auto e = piece.find_last_not_of(" \t\r\n\v\f");
    return std::string(piece.substr(b, e - b + 1));
}

// Puts the comment mark in front of one line, counted from 1, and leaves every other byte as it
// was. The checks run first, then the copy into the session, then the rewrite, so a refusal or a
// failed copy leaves the file untouched.
Result<void, BackupError> comment_out(const fs::path& file, std::uint32_t line, std::string_view expected,
                                      BackupSession& session) {
    if (line == 0) return unexpected(gone_text(file_line(file, 0)));
    std::error_code ec;
    const auto own = fs::symlink_status(file, ec);
    if (ec || !fs::exists(own)) return unexpected(BackupError::of(BackupError::Kind::Gone, file));
    // For a link, the file it leads to is the one copied and rewritten. An atomic write to the
    // link's own path would replace the link with a plain file.
    const bool link = fs::is_symlink(own);
    fs::path real = file;
    if (link) {
        real = fs::canonical(file, ec);
        // A link whose target is missing ends here, since canonical needs the whole path to exist.
        if (ec) return unexpected(BackupError::of(BackupError::Kind::Gone, file));
    }
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) return unexpected(BackupError::io(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(BackupError::of(BackupError::Kind::Gone, file));
    if (static_cast<std::uint64_t>(st.st_size) > kRewriteCap)
        return unexpected(BackupError::of(BackupError::Kind::TooLarge, file));
    // Read through one handle held to the same rules: the file may have been
    // swapped for a pipe or a device since its status was read.
    auto read = os::read_file(real, kRewriteCap);
    if (!read) {
        if (read.error().code == os::kFileTooLarge)
            return unexpected(BackupError::of(BackupError::Kind::TooLarge, file));
        if (read.error().code == os::kFileNotRegular)
            return unexpected(BackupError::of(BackupError::Kind::Gone, file));
        return unexpected(BackupError::io(read.error().err));
    }
    const std::string text = std::move(*read);
    if (!valid_utf8(text)) return unexpected(BackupError::io(EILSEQ));

    // Each piece keeps its own line ending, so joining them restores the text exactly, with "\r\n"
    // and a missing final newline preserved. "a\nb" gives "a\n" and "b"; an empty file gives no
    // lines, so any line number is reported as gone. The views point into text, which must not
    // change while they are used.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end;
    }
    if (line > lines.size()) return unexpected(gone_text(file_line(file, line)));
    std::string_view target = lines[line - 1];
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
    const auto lead = target.find_first_not_of(" \t\r\n\v\f");
    // A line that is already a comment is success without a copy or a rewrite, so running the same
    // fix twice does not stack marks. This comes before the comparison, so it holds whatever the
    // comment says.
    if (lead != std::string_view::npos && target[lead] == '#') return {};
    // Line numbers shift when the user edits the file after the scan. If the expected text is not
    // on this line, the fix stops instead of commenting out something else.
    if (!expected.empty() && target.find(expected) == std::string_view::npos)
        return unexpected(BackupError{BackupError::Kind::ChangedSinceScan, file_line(file, line)});

    std::string op = "comment_out_line:" + std::to_string(line);
    // The copy is listed under the real file, so the operation also names the link through which
    // the scan found it.
    if (link) op += " (via " + path_text(file) + ")";
    VORLO_TRY_VOID(session.copy_file(real, op));

    std::string out;
    out.reserve(text.size() + kCommentMark.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The mark goes before the line's indentation, at its very first byte.
        if (i + 1 == line) out += kCommentMark;
        out += lines[i];
    }
    // A rewrite a fix killed part way left beside it would be a copy of the
    // user's file that nothing ever removes.
    os::remove_stale_temps(real);
    // Private while the bytes are written (the file may hold keys), the real
    // file's bits only just before the rename; a failed write leaves the
    // file as it was.
    if (auto w = os::write_file_atomic(real, out, static_cast<mode_t>(st.st_mode & 07777)); !w)
        return unexpected(BackupError::io(w.error().err));
    return {};
}

// Turns what was done into ok and an error code. With the daemon not asked, the app's own fixes
// decide; if there were none, the code tells a missing daemon from a row that was fine and from
// one nothing can repair. With the daemon asked, success needs both its yes and no failure on the
// app's side. apply_fix can still withdraw an ok after the second check.
void settle(FixOutcome& out, bool daemon_needed, HealthLevel first_level) {
    const bool asked = out.daemon.has_value();
    const bool touched = !out.fixed.empty() || !out.failed.empty();
    if (!asked) {
        if (touched) {
            out.ok = out.failed.empty();
            if (!out.ok) out.error_code = "INTERNAL_ERROR";
        } else if (daemon_needed) {
            out.error_code = "DAEMON_NOT_RUNNING";
        } else if (first_level == HealthLevel::Ok) {
            out.ok = true;
        } else {
            out.error_code = "NOT_FIXABLE";
        }
    } else {
        // value() throws on anything but an object, so the type is tested first. A missing "ok"
        // reads as null and, like any value other than true, counts as no.
        const bool answered = out.daemon->is_object() && out.daemon->value("ok", json()) == json(true);
        out.ok = answered && out.failed.empty();
        // A failure on the app's side sets the code even when the daemon answered with one of its
        // own.
        if (!out.failed.empty()) {
            out.error_code = "INTERNAL_ERROR";
        } else if (!answered) {
            const json code = out.daemon->is_object() ? out.daemon->value("error_code", json()) : json();
            out.error_code = code.is_string() ? code.get<std::string>() : "DAEMON_NOT_RUNNING";
            // The daemon has no repair of its own for this row either.
            if (out.error_code == "NOT_IMPLEMENTED" && !touched) out.error_code = "NOT_FIXABLE";
        }
    }
}

// Success is listed as "reinstall:" with a value after it, failure as plain "reinstall", so both
// forms are looked for in both lists.
bool reinstall_tried(const FixOutcome& out) {
    auto named = [](const std::string& s) { return s == "reinstall" || s.starts_with("reinstall:"); };
    return std::any_of(out.fixed.begin(), out.fixed.end(), named) ||
           std::any_of(out.failed.begin(), out.failed.end(), [&](const auto& f) { return named(f.first); });
}

// Whether the entries row still asks for the official install, by the app's
// scan or the daemon's row.
bool reinstall_left(const Checked& after, const Row* row, Language lang) {
    const auto action = after.app.fix_for(HealthRowId::Entries);
    if (action && std::holds_alternative<ReinstallOfficial>(*action)) return true;
    // The daemon's finding is recognised by its exact text, so lang has to be the language the row
    // was written in.
    return row && row->text == unofficial_install_text(lang);
}

// Judges by the second check whether the repair took hold. A row that is gone counts as fixed. For
// a single line, it is enough that this line no longer offers its fix, whatever level the row
// still has.
bool shows_fixed(const Recheck& after, const std::optional<std::string>& detail) {
    if (!after.row) return true;
    if (detail)
        return std::none_of(after.row->details.begin(), after.row->details.end(),
                            [&](const Detail& d) { return automatic(d) && d.fix_id == *detail; });
    if (after.row->level == HealthLevel::Ok) return true;
    // A row may stay above ok for reasons no repair here can change. It counts as fixed once
    // neither the app nor the daemon has anything open in it.
    return !after.app_repair_left && !after.daemon_part_open;
}

// Checks, repairs, then checks again. The app's line fixes come first, then its repair for the
// whole row, then the backup is closed, and the daemon is asked last. The second check follows all
// of them, so it sees the combined effect.
FixOutcome apply_fix(const FixContext& ctx, HealthRowId id) {
    FixOutcome out;
    // What an earlier fix or clean that was stopped or failed left.
    backup::sweep(ctx.scan.home);
    health_scan::ScanRequest quick = ctx.scan;
    quick.full = false;
    const Language lang = ctx.scan.english ? Language::En : Language::ZhCn;
    // The chosen lines and both row pointers lead into this result, so it has to live unchanged
    // until the end of the function.
    const Checked first = check(ctx, quick, id, lang);
    const Row* row = first.row();
    if (!row) {
        out.error_code = "UNKNOWN_SETTING";
        return out;
    }
    // The app repairs only what its own scan found; the merged row may hold
    // the daemon's findings too.
    const Row* own = first_row(first.app.report, id);

    std::vector<const Detail*> chosen;
    std::optional<FixAction> action;
    if (ctx.detail) {
        if (own)
            for (const auto& d : own->details)
                if (automatic(d) && d.fix_id == *ctx.detail) {
                    // One line is enough: the first with the requested id is taken.
                    chosen.push_back(&d);
                    break;
                }
        // The requested line may have vanished since the user saw it, or may be a finding of the
        // daemon, which the app does not repair by line. The current row goes back with the answer
        // so the caller can show what is there now.
        if (chosen.empty()) {
            out.error_code = "NOT_IMPLEMENTED";
            out.detail = "FIX_NOT_FOUND";
            out.row = *row;
            return out;
        }
    } else {
        if (own)
            for (const auto& d : own->details)
                if (automatic(d)) chosen.push_back(&d);
        // The repair for the whole row is looked up only when no single line was asked for, so a
        // request for one line does not set off a larger change.
        action = first.app.fix_for(id);
    }

    Work work{out, ctx.scan.home, std::nullopt};
    for (const Detail* d : chosen) {
        const std::string fix_id = d->fix_id.value_or("");
        // The failure is already listed under this id. The loop goes on, and the next line tries
        // again to make a session.
        if (!work.ensure_session(fix_id)) continue;
        Result<void, BackupError> done{};
        if (const auto* rm = std::get_if<RemoveOurFile>(&d->fix->kind))
            done = remove_leftover(ctx.scan.home, rm->path, *work.session);
        else if (const auto* cl = std::get_if<CommentOutLine>(&d->fix->kind))
            done = comment_out(cl->file, cl->line, expected_text(d->value), *work.session);
        if (done)
            out.fixed.push_back(fix_id);
        else
            out.failed.emplace_back(fix_id, done.error().display());
    }

    bool daemon_needed = false;
    if (action) {
        if (std::holds_alternative<Refence>(*action)) {
            daemon_needed = true;
        } else if (const auto* r = std::get_if<RetireLeftovers>(&*action)) {
            // Paths that fix_path refuses are not the app's to remove, so a single one of them is
            // enough to need the daemon.
            daemon_needed = std::any_of(r->paths.begin(), r->paths.end(),
                                        [&](const std::string& p) { return !fix_path(ctx.scan.home, p); });
        } else if (const auto* t = std::get_if<RestrictFile>(&*action)) {
            Result<void, BackupError> done{};
            // Makes the session here and not through ensure_session, so that a failure is listed
            // once, under "chmod", and still leads on to the daemon.
            if (!work.session) {
                auto s = backup::create_session(ctx.scan.home);
                if (s)
                    work.session.emplace(std::move(*s));
                else
                    done = unexpected(s.error());
            }
            if (done) done = tighten(t->path, *work.session);
            if (done) {
                out.fixed.push_back("chmod");
            } else {
                // Where the app cannot change the mode, for instance on a file it does not own,
                // the daemon is asked as well.
                out.failed.emplace_back("chmod", done.error().display());
                daemon_needed = true;
            }
        } else if (std::holds_alternative<ReinstallOfficial>(*action)) {
            if (!ctx.reinstall) {
                out.failed.emplace_back("reinstall", "NOT_AVAILABLE");
            } else if (auto v = ctx.reinstall()) {
                out.fixed.push_back("reinstall:" + *v);
            } else {
                out.failed.emplace_back("reinstall", v.error());
            }
        }
    }

    // Closed after the app's last change and before the daemon is asked. finish() may succeed
    // without giving a path, and backup_path then stays unset.
    if (work.session) {
        auto finished = std::move(*work.session).finish();
        if (!finished)
            out.failed.emplace_back("backup", finished.error().text);
        else if (*finished)
            out.backup_path = path_text(**finished);
    }

    // What only the daemon sees is the daemon's to repair.
    if (!ctx.detail && first.daemon_part_open()) daemon_needed = true;
    // With no daemon connected, daemon_needed stays true while nothing is asked; settle reports
    // DAEMON_NOT_RUNNING if the app did nothing either.
    const bool asked = daemon_needed && ctx.daemon_fix.has_value();
    if (asked) out.daemon = (*ctx.daemon_fix)(json{{"item_id", std::string(wire::name_of(id))}});

    const Checked second = check(ctx, quick, id, lang);
    const Row* again = second.row();
    if (again) out.row = *again;

    // Takes the level from before the repair: a row that was ok from the start and needed nothing
    // is a success, not NOT_FIXABLE.
    settle(out, daemon_needed, row->level);
    // Only a claimed success is held against the second check; a failure keeps the code settle
    // gave it.
    if (out.ok && !shows_fixed(Recheck{again, second.app_repair_left(), second.daemon_part_open()}, ctx.detail)) {
        out.ok = false;
        // A re-fence that ran while the install itself is what is wrong: the
        // answer says so, and that the reinstall is the user's to start.
        out.error_code = asked && id == HealthRowId::Entries && !reinstall_tried(out) &&
                                 reinstall_left(second, again, lang)
                             ? "REINSTALL_NEEDED"
                             : "NOT_FIXED";
    }
    return out;
}

json daemon_fix_passthrough(RealBackend& backend, const json& args) {
    return json(backend.daemon_call_json(Command::HealthFix, args, DaemonClient::kHealthFixTimeout));
}

}  // namespace health

CallResult RealBackend::cmd_health_fix(const json& args) {
    std::optional<HealthRowId> id;
    if (args.is_object()) {
        if (auto it = args.find("item_id"); it != args.end()) {
            if (auto read = health::read_name<HealthRowId>(*it)) id = *read;
        }
    }
    // Arguments that are no object, a missing "item_id" and an unknown name all end here. Past
    // this line args is known to be an object, which the lookups below rely on.
    if (!id) return unexpected(backend::err("UNKNOWN_SETTING"));
    // With no daemon answering, the fence's repair starts it again first.
    if (*id == HealthRowId::FenceAndResidue && !args.contains("detail"))
        if (auto restarted = restart_silent_service()) return std::move(*restarted);

    FixContext ctx;
    ctx.scan = health::scan_request(*this, true);
    if (auto it = args.find("detail"); it != args.end() && it->is_string()) ctx.detail = it->get<std::string>();
    // Connecting is the test for a daemon. Without one, both callbacks stay unset, and apply_fix
    // works from the app's scan alone.
    if (DaemonClient::connect(config_.socket_path)) {
        ctx.daemon_fix = [this](const json& a) { return health::daemon_fix_passthrough(*this, a); };
        // Quick, to match the app's scan, which apply_fix runs with full switched off.
        ctx.daemon_report = [this] { return health::daemon_report(*this, HealthRunLevel::Quick); };
    }
    const bool fence = ctx.daemon_fix.has_value();
    // The mark is passed along only when the daemon was reachable above; otherwise it stays an
    // empty function. Progress of the reinstall is dropped, as this command reports none.
    ctx.reinstall = [this, fence]() {
        FixFn mark;
        if (fence) mark = [this](const json& a) { return clean::daemon_health_fix(*this, a); };
        return thorough::reinstall_official(*this, [](std::uint8_t, std::string_view) {}, mark);
    };

    FixOutcome outcome = health::apply_fix(ctx, *id);
    // Listens to the app's own fixes; what the daemon did is kept in outcome.daemon and does not
    // set this off.
    if (!outcome.fixed.empty()) emit_state_changed();
    return outcome.to_value();
}

}  // namespace vorlo
