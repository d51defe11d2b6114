#pragma once
// Every path of one install, derived from the install id. The id rule, the
// group name and the default port are in ipc/install_id.hpp.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/install_id.hpp"

namespace vorlo {

class Layout {
public:
    // The id is checked first ("INSTALL_ID_INVALID"), then the home ("HOME_INVALID").
    static Result<Layout, Fail> create(std::string id, std::filesystem::path home);

    const std::string& id() const { return id_; }
    const std::filesystem::path& home() const { return home_; }

    static std::filesystem::path state_base();
    std::filesystem::path state_dir() const;
    // The state folder is root's alone.
    static constexpr std::uint32_t kStateDirMode = 0700;
    std::filesystem::path fence_file() const;
    std::filesystem::path receipt() const;
    std::filesystem::path exit_file() const;
    std::filesystem::path secret_proxy() const;
    std::filesystem::path secret_identity() const;
    std::filesystem::path update_record() const;
    std::filesystem::path updates_dir() const;
    std::filesystem::path helper_copies() const;
    static std::filesystem::path libexec_base();
    std::filesystem::path libexec_dir() const;
    static std::filesystem::path daemon_bin();
    static std::filesystem::path sing_box_bin();
    std::filesystem::path dormit() const;
    static std::filesystem::path daemon_plist();
    static std::filesystem::path pf_anchor_file();
    static std::filesystem::path code_managed_dir();
    static std::filesystem::path fragment();
    static std::filesystem::path desktop_policy();
    static std::filesystem::path app_payload_dir();
    // The app itself: the peer the socket server keeps places for.
    static std::filesystem::path app_executable();

private:
    Layout(std::string id, std::filesystem::path home) : id_(std::move(id)), home_(std::move(home)) {}
    std::string id_;
    std::filesystem::path home_;
};

}  // namespace vorlo
