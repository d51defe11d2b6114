#include "daemon-macos/sys/layout.hpp"

#include "ipc/install_id.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

fs::path app_bundle() { return fs::path("/Applications") / "Vorlo.app"; }

}  // namespace

Result<Layout, Fail> Layout::create(std::string id, fs::path home) {
    if (!layout::id_valid(id)) return unexpected(Fail("INSTALL_ID_INVALID", id));
    if (!home.is_absolute()) return unexpected(Fail("HOME_INVALID", path_text(home)));
    return Layout(std::move(id), std::move(home));
}

fs::path Layout::state_base() { return "/Library/Application Support/Brenmoor"; }
fs::path Layout::state_dir() const { return state_base() / id_; }
fs::path Layout::fence_file() const { return state_dir() / "fence.json"; }
fs::path Layout::receipt() const { return state_dir() / "install.json"; }
fs::path Layout::exit_file() const { return state_dir() / "exit.json"; }
fs::path Layout::secret_proxy() const { return state_dir() / "secrets" / "proxy.json"; }
fs::path Layout::secret_identity() const { return state_dir() / "secrets" / "identity.conf"; }
fs::path Layout::update_record() const { return state_dir() / "update.json"; }
fs::path Layout::updates_dir() const { return state_dir() / "updates"; }
fs::path Layout::helper_copies() const { return state_dir() / "helper"; }
fs::path Layout::libexec_base() { return "/usr/local/libexec/brenmoor"; }
fs::path Layout::libexec_dir() const { return libexec_base() / id_; }
fs::path Layout::daemon_bin() { return libexec_base() / "vasteld"; }
fs::path Layout::sing_box_bin() { return libexec_base() / "sing-box"; }
fs::path Layout::dormit() const { return libexec_dir() / "dormit"; }
fs::path Layout::daemon_plist() { return layout::job_path(); }
fs::path Layout::pf_anchor_file() { return fs::path("/etc/pf.anchors") / "com.brenmoor"; }
fs::path Layout::code_managed_dir() {
    return fs::path("/Library/Application Support/ClaudeCode") / "managed-settings.d";
}
fs::path Layout::fragment() { return code_managed_dir() / "zz-brenmoor.json"; }
fs::path Layout::desktop_policy() {
    return fs::path("/Library/Managed Preferences") / "com.anthropic.claudefordesktop.plist";
}
fs::path Layout::app_payload_dir() { return app_bundle() / "Contents/Resources/brenmoor"; }
fs::path Layout::app_executable() { return app_bundle() / "Contents/MacOS/Vorlo"; }

}  // namespace vorlo
