// "uninstall.run": the daemon undoes its own changes when it answers,
// otherwise the daemon program's uninstall runs with administrator rights;
// then the app removes its own traces and shows an uninstalled system.
#include <string_view>
#include <system_error>

#include "backend/backup.hpp"
#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "base/fail.hpp"
#include "texts/translate.hpp"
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

void remove_desktop_backups(const fs::path& home) {
    const auto desktop = home / "Desktop";
    auto names = os::folder_names(desktop, true);
    if (!names) return;
    for (const auto& name : *names) {
        if (!desktop_backup(name)) continue;
        std::error_code ec;
        if (fs::symlink_status(desktop / name, ec).type() == fs::file_type::directory || ec) continue;
        fs::remove(desktop / name, ec);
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

}  // namespace

CallResult RealBackend::cmd_uninstall_run(const json& args) {
    if (auto refused = real::require_confirm(args)) return unexpected(std::move(*refused));
    const auto kb = args.is_object() ? args.find("keep_backups") : args.end();
    const bool keep = !(args.is_object() && kb != args.end() && *kb == json(false));

    bool daemon_done = false;
    if (DaemonClient::connect(config_.socket_path)) {
        auto answer = daemon_call(Command::UninstallRun, json{{"confirm", true}, {"keep_backups", keep}}, 300s, true);
        daemon_done = static_cast<bool>(answer) ||
                      (answer.error().kind == DaemonError::Kind::Rpc && answer.error().rpc.detail == "NOT_INSTALLED");
    }

    if (!daemon_done && mode_.daemon_installed()) {
        emit_consent("system_password", copy::translate(language(), "consent.system_password"));
        VORLO_TRY(const auto plan, install::plan(*this, false));
        auto ran = install::run_privileged(plan, true, mode_);
        if (!ran) {
            if (ran.error().cancelled()) return real::failure("PERMISSION_DENIED", "USER_CANCELLED");
            return real::failure("DAEMON_NOT_RUNNING", ran.error().code());
        }
        if (ran->status != "PASS" && ran->status != "PLAN")
            return real::failure("DAEMON_NOT_RUNNING", real::optional_text_value(ran->error_code));
    }

    if (auto h = hooks()) h->apply_autostart(false);
    // Either choice takes the downloads, the update record and the caches,
    // so a later install starts clean; only "keep" leaves the backups and
    // what restoring them needs.
    std::error_code ec;
    fs::remove(settings_.path(), ec);
    fs::remove_all(mode_.updates_dir(config_.home, config_.data_dir), ec);
    remove_app_data(config_.data_dir, keep);
    if (!keep) {
        remove_desktop_backups(config_.home);
        fs::remove_all(config_.home / backup::kBackupsDir, ec);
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
    return json{{"ok", true}};
}

}  // namespace vorlo
