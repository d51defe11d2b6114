// "uninstall.run": the daemon undoes its own changes when it answers; when
// anything of the install is still to be seen after that, the daemon
// program's uninstall runs with administrator rights; only once nothing is
// left does the app remove its own traces and show an uninstalled system,
// and say what it kept where.
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/answers.hpp"
#include "backend/backup.hpp"
#include "backend/command_args.hpp"
#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "base/fail.hpp"
#include "texts/translate.hpp"
#include "base/lossy_utf8.hpp"
#include "os/dir_walk.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Desktop archives "Delete backups" removes: the older product's name form
// and the thorough clean's own archives, which users expect to go too.
struct BackupName {
    std::string_view prefix;
    std::string_view suffix;
};
constexpr BackupName kDesktopBackups[] = {
    {"Brenmoor-", ".qelbak"},
    {"Vorlo-\xE5\xA4\x87\xE4\xBB\xBD-", ".vlbak"},
};

// Byte comparison equals comparison after replacing invalid bytes: both
// forms are valid UTF-8, so a replacement never touches a matching byte.
bool desktop_backup(std::string_view name) {
    for (const auto& form : kDesktopBackups) {
        if (name.size() >= form.prefix.size() + form.suffix.size() && name.starts_with(form.prefix) &&
            name.ends_with(form.suffix))
            return true;
    }
    return false;
}

// The Desktop's archives by name; a folder of such a name is none.
std::vector<fs::path> desktop_backups(const fs::path& home) {
    std::vector<fs::path> out;
    const auto desktop = home / "Desktop";
    auto names = os::folder_names(desktop, true);
    if (!names) return out;
    for (const auto& name : *names) {
        if (!desktop_backup(name)) continue;
        std::error_code ec;
        if (fs::symlink_status(desktop / name, ec).type() == fs::file_type::directory || ec) continue;
        out.push_back(desktop / name);
    }
    return out;
}

void remove_desktop_backups(const fs::path& home) {
    for (const auto& file : desktop_backups(home)) {
        std::error_code ec;
        fs::remove(file, ec);
    }
}

// What restoring a thorough clean's archive needs once the app is gone: the
// key that opens it and the record naming the last one.
constexpr std::string_view kRestoreNeeds[] = {"backup.key", "last-thorough.json"};

bool restore_needs(std::string_view name) {
    for (auto n : kRestoreNeeds)
        if (name == n) return true;
    return false;
}

// The data folder's entries, all of them or all but what a restore needs;
// a link is removed as a link, never followed.
void remove_app_data(const fs::path& data_dir, bool keep_restore) {
    std::error_code ec;
    if (!keep_restore) {
        fs::remove_all(data_dir, ec);
        return;
    }
    auto names = os::folder_names(data_dir, true);
    if (!names) return;
    for (const auto& name : *names)
        if (!restore_needs(name)) fs::remove_all(data_dir / name, ec);
}

// Home-relative, as the user knows the place.
std::string shown_path(const fs::path& home, const fs::path& p) {
    const fs::path rel = p.lexically_relative(home);
    if (!rel.empty() && *rel.begin() != "..") return text::utf8_lossy("~/" + rel.string());
    return text::utf8_lossy(p.string());
}

// What "keep" left and where, as found after the clean-up: the per-fix
// backups, the archives on the Desktop, and the key that opens them.
json kept_backups(const fs::path& home, const fs::path& data_dir) {
    json out = json::array();
    std::error_code ec;
    const fs::path fixes = home / backup::kBackupsDir;
    if (fs::is_directory(fixes, ec) && !fs::is_empty(fixes, ec))
        out.push_back({{"what", "fix_backups"}, {"path", shown_path(home, fixes)}});
    const std::size_t archives = desktop_backups(home).size();
    if (archives) out.push_back({{"what", "archives"}, {"path", shown_path(home, home / "Desktop")}, {"n", archives}});
    if (fs::exists(data_dir / "backup.key", ec))
        out.push_back({{"what", "key"}, {"path", shown_path(home, data_dir / "backup.key")}});
    return out;
}

// A failure that names what the app still sees of the install.
json not_done(std::string_view code, json detail, const std::vector<std::string>& left) {
    json out = answer::failure(code, std::move(detail));
    out["left"] = left;
    return out;
}

}  // namespace

CallResult RealBackend::cmd_uninstall_run(const json& args) {
    if (auto refused = command_args::require_confirm(args)) return unexpected(std::move(*refused));
    const auto kb = args.is_object() ? args.find("keep_backups") : args.end();
    const bool keep = !(args.is_object() && kb != args.end() && *kb == json(false));

    // The daemon answers ok only once it has checked that what it removes is
    // gone; whatever it answered, what the app still sees of the install is
    // taken off with administrator rights, and a daemon that died half-way
    // has left its receipt and folder for that.
    if (DaemonClient::connect(config_.socket_path))
        (void)daemon_call(Command::UninstallRun, json{{"confirm", true}, {"keep_backups", keep}}, 300s, true);

    if (!mode_.install_traces().empty()) {
        emit_consent("system_password", copy::translate(language(), "consent.system_password"));
        VORLO_TRY(const auto plan, install::plan(*this, false));
        auto ran = install::run_privileged(plan, true, mode_);
        if (!ran) {
            if (ran.error().cancelled()) return not_done("PERMISSION_DENIED", "USER_CANCELLED", mode_.install_traces());
            return not_done("DAEMON_NOT_RUNNING", ran.error().code(), mode_.install_traces());
        }
        if (ran->status != "PASS" && ran->status != "PLAN")
            return not_done("UNINSTALL_INCOMPLETE", answer::optional_text_value(ran->error_code), mode_.install_traces());
        if (auto left = mode_.install_traces(); !left.empty())
            return not_done("UNINSTALL_INCOMPLETE", nullptr, left);
    }

    if (auto h = hooks()) h->apply_autostart(false);
    // Either choice takes the downloads, the update record and the caches,
    // so a later install starts clean; only "keep" leaves the backups and
    // what restoring them needs.
    // Forgotten in memory too, so that an install in this session starts
    // from the defaults, as the next start would.
    settings_.forget();
    std::error_code ec;
    fs::remove_all(mode_.updates_dir(config_.home, config_.data_dir), ec);
    remove_app_data(config_.data_dir, keep);
    if (!keep) {
        remove_desktop_backups(config_.home);
        fs::remove_all(config_.home / backup::kBackupsDir, ec);
        // Its folder too, once nothing else is in it.
        fs::remove((config_.home / backup::kBackupsDir).parent_path(), ec);
    }

    {
        auto s = lock_state();
        s->uninstalled = true;
        s->daemon_up = false;
        s->cached_state.reset();
        s->staged_exit.reset();
        s->exit_cache.reset();
    }
    // An uninstall ends the daemon for good, as it unloads the job.
    if (keeper_) keeper_->stop();

    emit_state_changed();
    return json{{"ok", true}, {"kept", keep ? kept_backups(config_.home, config_.data_dir) : json::array()}};
}

}  // namespace vorlo
