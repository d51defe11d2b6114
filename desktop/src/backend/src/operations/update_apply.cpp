// "update.apply": the verified release's package handed to the daemon, which
// checks it again and installs it; after an install in the normal app the
// bundle is reopened and this process ends.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "backend/update.hpp"
#include "base/text.hpp"
#include "os/spawn.hpp"
#include "texts/translate.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUpdateApplyOp = "update.apply";

// The app's own answers list their members sorted, as every answer it
// assembles does; what the daemon answered passes through unchanged.
ordered_json refusal(std::string_view code, std::optional<std::string> detail = std::nullopt,
                     std::optional<std::string> host = std::nullopt) {
    ordered_json out = ordered_json::object();
    if (detail) out["detail"] = std::move(*detail);
    out["error_code"] = std::string(code);
    if (host) out["host"] = std::move(*host);
    out["ok"] = false;
    return out;
}

bool answered_ok(const ordered_json& answer) {
    if (!answer.is_object()) return false;
    auto ok = answer.find("ok");
    return ok != answer.end() && *ok == ordered_json(true);
}

std::optional<std::string> detail_of(const ordered_json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto d = answer.find("detail");
    if (d == answer.end() || !d->is_string()) return std::nullopt;
    return d->get<std::string>();
}

void relaunch(const fs::path& payload_dir) {
    os::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = update::relaunch_args(update::app_bundle(payload_dir));
    spec.env = os::current_environment();
    spec.new_process_group = true;
    auto child = os::spawn(spec);
    // Kept, never waited for: a dropped handle would kill the shell, which
    // must outlive this process.
    if (child) (void)new os::Child(std::move(*child));
    try {
        std::thread(&update::exit_soon).detach();
    } catch (const std::system_error&) {
        // The app keeps running; the user can quit it.
    }
}

}  // namespace

namespace update {

Refused refusal_kind(std::string_view detail) {
    for (std::string_view code : {"UPDATE_HASH_MISMATCH", "UPDATE_SIZE_MISMATCH", "UPDATE_PATH_INVALID"})
        if (detail == code) return Refused::Package;
    for (std::string_view code : {"UPDATE_NOT_NEWER", "UPDATE_SUPERSEDED", "UPDATE_UNTRUSTED_SIGNER",
                                  "UPDATE_MANIFEST_INVALID", "UPDATE_NO_ARTIFACT"})
        if (detail == code) return Refused::Release;
    return Refused::Retry;
}

fs::path app_bundle(const fs::path& payload_dir) {
    for (fs::path p = payload_dir; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (p == p.parent_path()) break;
    }
    return "/Applications/Vorlo.app";
}

std::vector<std::string> relaunch_args(const fs::path& bundle) {
    return {"-c", "sleep 2; /usr/bin/open -a " + text::shell_quote(bundle.string())};
}

void exit_soon() {
    std::this_thread::sleep_for(600ms);
    std::fflush(nullptr);
    // No static destructors while the other threads still run.
    std::_Exit(0);
}

}  // namespace update

ordered_json RealBackend::cmd_update_apply() {
    const std::string lang = language();
    UpdateCheck rec = lock_state()->update_check;
    // A release whose last download failed is checked again first: it may
    // have been mended or replaced since.
    if (!rec.available || rec.download_error) rec = update::check(*this);
    // Nothing to install is "up to date" only when the check said so; a
    // failed check or a release that cannot install says why.
    if (!rec.available && rec.reason) return refusal("UPDATE_UNAVAILABLE", *rec.reason);
    if (!rec.available) return ordered_json{{"detail", "UP_TO_DATE"}, {"error_code", nullptr}, {"ok", true}};
    if (!rec.manifest || !rec.signature) return refusal("UPDATE_SIGNATURE_INVALID");
    if (!DaemonClient::connect(config_.socket_path)) return refusal("DAEMON_NOT_RUNNING");

    progress(kUpdateApplyOp, 5, copy::translate(lang, "update.p.download"));
    fs::path package;
    if (rec.download) {
        package = *rec.download;
    } else {
        auto got = update::download(
            update::updates_dir(*this), rec,
            [this](std::uint64_t done, std::uint64_t total) { update::download_progress(*this, done, total); },
            update::download_options(*this));
        if (!got) {
            progress(kUpdateApplyOp, 100, "");
            update::note_download_failure(*this, rec, got.error());
            const bool integrity = got.error() == "HASH_MISMATCH" || got.error() == "SIZE_MISMATCH";
            if (integrity) return refusal("UPDATE_SIGNATURE_INVALID", got.error());
            // The update server answered a moment ago: a package that does
            // not come is its host's failure, named, not this Mac's network.
            return refusal("UPDATE_DOWNLOAD_FAILED", got.error(),
                           rec.artifact ? update::host_of(rec.artifact->url) : std::string());
        }
        package = std::move(*got);
    }
    {
        auto st = lock_state();
        if (st->update_check.version == rec.version) st->update_check.download = package;
    }

    progress(kUpdateApplyOp, 40, copy::translate(lang, "update.p.install"));
    ordered_json answer = daemon_call_json(Command::UpdateInstall,
                                   json{{"manifest", *rec.manifest},
                                        {"path", mode_.daemon_path(package)},
                                        {"sig", *rec.signature}},
                                   300s);
    progress(kUpdateApplyOp, 100, "");
    if (!answered_ok(answer)) {
        const std::string detail = detail_of(answer).value_or("");
        const update::Refused kind = update::refusal_kind(detail);
        if (kind == update::Refused::Retry) return answer;  // package and record stay for another try
        std::error_code ec;
        fs::remove(package, ec);
        if (kind == update::Refused::Release) update::remember_refusal(*this, *rec.manifest, detail);
        {
            auto st = lock_state();
            if (st->update_check.version == rec.version) {
                if (kind == update::Refused::Package)
                    st->update_check.download.reset();
                else
                    st->update_check = update::refused(detail);
            }
        }
        emit_state_changed();
        return answer;
    }

    progress(kUpdateApplyOp, 100, copy::translate(lang, "update.p.relaunch"));
    std::error_code ec;
    fs::remove(package, ec);
    lock_state()->update_check = UpdateCheck{};
    emit_state_changed();
    if (mode_.relaunches_after_update()) relaunch(config_.payload_dir);
    return answer;
}

}  // namespace vorlo
