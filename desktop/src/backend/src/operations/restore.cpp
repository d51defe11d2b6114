// clean.restore: writes a verified archive back into the home, or rolls back
// a normal clean that stopped before its first deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app_files.hpp"
#include "backend/backup.hpp"
#include "backend/clean_context.hpp"
#include "backend/real_backend.hpp"
#include "home_writer.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "ipc/strict_json.hpp"
#include "os/fd.hpp"
#include "os/unix_time.hpp"
#include "texts/translate.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kRestoreOp = "clean.restore";
constexpr std::string_view kNoArchive = "no backup archive to restore";

json ok_answer() { return json{{"error_code", nullptr}, {"ok", true}}; }

json code_answer(ErrorCode code) { return json{{"error_code", std::string(to_string(code))}, {"ok", false}}; }

json detail_answer(ErrorCode code, std::string detail) {
    return json{{"detail", std::move(detail)}, {"error_code", std::string(to_string(code))}, {"ok", false}};
}

// The archive last-thorough.json names, when it is still a regular file.
std::optional<fs::path> last_thorough(const fs::path& data_dir) {
    auto text = app_files::read_small(data_dir / "last-thorough.json");
    if (!text) return std::nullopt;
    auto v = strict_json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    auto p = v->find("path");
    if (p == v->end() || !p->is_string()) return std::nullopt;
    const fs::path path = p->get<std::string>();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

json restore_archive(RealBackend& b, const fs::path& archive) {
    const bool english = language::english(b.settings_store().language());
    CleanContext ctx = CleanContext::make(
        b, false,
        [&b, english](std::uint8_t percent, std::string_view key) { clean::restore_progress(b, english, percent, key); },
        [&b](const json& args) { return clean::daemon_health_fix(b, args); });

    auto answer = [&]() -> json {
        ctx.progress(5, "clean.p.stop");
        (void)thorough::stop_claude_processes(ctx.home, ctx.exe_of, ctx.skip_system_steps);
        ctx.progress(20, "clean.p.verify");
        auto home = os::open_file(ctx.home, O_RDONLY | O_DIRECTORY);
        if (!home)
            return detail_answer(ErrorCode::CleanInterrupted, path_text(ctx.home) + ": " + os_error_text(home.error().err));
        HomeWriter::remove_stale_stages(home->get());
        HomeWriter writer(std::move(*home), [&ctx] { ctx.progress(50, "clean.p.restore"); });
        auto read = vlbak::read_once(archive, ctx.key, writer);
        if (!read) {
            return detail_answer(writer.failed() ? ErrorCode::CleanInterrupted : ErrorCode::BackupVerifyFailed,
                                 read.error());
        }
        if (auto links = writer.finish(); !links) return detail_answer(ErrorCode::CleanInterrupted, links.error());
        ctx.progress(90, "clean.p.fence");
        if (ctx.fence) (void)(*ctx.fence)(json{{"item_id", "entries"}});
        ctx.progress(100, "clean.p.rescan");
        return ok_answer();
    }();
    b.progress(kRestoreOp, 100, "");
    b.emit_state_changed();
    return answer;
}

json roll_back(RealBackend& b, const fs::path& clean_dir) {
    auto answer = [&]() -> json {
        auto loaded = Journal::load(clean_dir);
        if (!loaded) return code_answer(loaded.error().code());
        if (!*loaded) return ok_answer();
        Journal& j = **loaded;
        if (j.phase == JournalPhase::Done || j.phase == JournalPhase::RolledBack) return ok_answer();
        if (!j.deleted.empty()) return code_answer(ErrorCode::CleanInterrupted);
        // A backup folder the clean was still making when it stopped copies
        // files that are all still in place.
        if (j.backup_dir) {
            (void)backup::remove_unfinished(b.config().home, *j.backup_dir);
            j.backup_dir.reset();
        }
        if (j.backup_path) {
            fs::path partial = *j.backup_path;
            partial.replace_extension("qelbak.partial");
            (void)::unlink(partial.c_str());
        }
        j.phase = JournalPhase::RolledBack;
        if (auto s = j.save(static_cast<std::uint64_t>(os::unix_now())); !s) return code_answer(s.error().code());
        return ok_answer();
    }();
    b.emit_state_changed();
    return answer;
}

}  // namespace

namespace clean {

void restore_progress(RealBackend& backend, bool english, std::uint32_t percent, std::string_view text_key) {
    backend.progress(kRestoreOp, static_cast<std::uint8_t>(std::min<std::uint32_t>(percent, 99)),
                     copy::translate(english ? "en" : "zh-CN", text_key));
}

}  // namespace clean

CallResult RealBackend::cmd_clean_restore(const json& args) {
    if (auto p = args.find("path"); p != args.end() && p->is_string()) {
        const std::string path(text::trim_unicode(p->get_ref<const std::string&>()));
        if (!path.empty() && fs::path(path).extension() == ".vlbak") return restore_archive(*this, path);
    }
    const fs::path clean_dir = config_.data_dir / "clean";
    if (clean::journal_pending(clean_dir)) return roll_back(*this, clean_dir);
    if (auto archive = last_thorough(config_.data_dir)) return restore_archive(*this, *archive);
    // Nothing restored is never a success: the user asked for a backup back.
    return detail_answer(ErrorCode::BackupVerifyFailed, std::string(kNoArchive));
}

}  // namespace vorlo
