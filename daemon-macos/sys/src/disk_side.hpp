#pragma once
// What the machine and a fixture root share: real files on a disk, reached
// through the safe walk of sys_walk.cpp, with paths mapped by the side. The
// two differ only where the hooks below say (who owns what is made, which
// owners a user's file may have, which names are the side's own), and in
// the operations each side writes for itself.
#include "side.hpp"

namespace vorlo {

class DiskSide : public SysSide {
public:
    Result<std::string, Fail> read(const Sys& s, const path& p) const override;
    std::optional<Result<std::string, Fail>> read_back(const Sys& s, const path& p) const override;
    bool exists(const Sys& s, const path& p) const override;
    bool is_dir(const Sys& s, const path& p) const override;
    bool is_regular_file(const Sys& s, const path& p) const override;
    std::optional<std::uint32_t> mode(const Sys& s, const path& p) const override;
    bool is_symlink(const Sys& s, const path& p) const override;
    std::optional<path> read_link(const Sys& s, const path& p) const override;
    std::vector<path> list_dir(const Sys& s, const path& p) const override;

    Result<void, Fail> ensure_dir(Sys& s, const path& p, std::uint32_t mode, Owner owner) override;
    void remove_dir_if_empty(Sys& s, const path& p) override;
    Result<void, Fail> write_atomic(Sys& s, const path& p, std::string_view bytes, std::uint32_t mode,
                                    Owner owner) override;
    Result<void, Fail> set_mode(Sys& s, const path& p, std::uint32_t mode) override;
    Result<std::string, Fail> read_user_file(const Sys& s, const path& p, std::uint64_t max_bytes) const override;
    Result<OpenedFile, Fail> open_user_file(const Sys& s, const path& p) const override;
    Result<void, Fail> remove_file(Sys& s, const path& p) override;
    Result<void, Fail> remove_tree(Sys& s, const path& p) override;
    std::optional<std::uint32_t> disk_gid(const Sys& s, const path& p) const override;
    Result<void, Fail> verify_changes(const std::function<Result<void, Fail>()>& check) const override;

    // Owner and group of what was just made or written, through its open
    // handle, so that no name can be swapped in between.
    virtual Result<void, Fail> own(const Sys& s, int fd, const path& real, Owner owner) const = 0;

protected:
    // Whether a file the protected user hands root may have this owner
    // (`root_too`: root's own files are taken as well).
    virtual bool owner_accepted(const Sys& s, std::uint32_t uid, bool root_too) const = 0;
    // A name in a folder that is the side's bookkeeping, not one of the
    // machine's files.
    virtual bool hides(std::string_view) const { return false; }
};

}  // namespace vorlo
