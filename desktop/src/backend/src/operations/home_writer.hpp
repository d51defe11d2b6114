#pragma once
// Writes an archive's records back into the home from the one-pass read
// (`vlbak::read_once`). Until the archive has verified, each file's data goes
// into a staging folder of the home and the other records are held; once it
// has, the records are restored in their order, each staged file moved into
// place, and a read that fails first leaves the home as it was. Every folder on the way
// is opened from a handle of the home without following a link, so neither a
// link already in the home nor one the archive brings can lead a write
// outside it; the archive's links are made only after everything else, and a
// record below one of them is refused.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/vlbak.hpp"
#include "os/fd.hpp"

namespace vorlo {

// The staging folders' names begin so: ".vorlo-restore-<pid>-<n>".
inline constexpr std::string_view kStagePrefix = ".vorlo-restore-";

class HomeWriter final : public VlbakSink {
public:
    // Removes the staging folders that restores which were stopped (killed)
    // left in the open home: those of processes no longer running.
    static void remove_stale_stages(int home);

    // `on_verified` runs once the archive has verified, before any write.
    HomeWriter(os::Fd home, std::function<void()> on_verified);
    // Removes what is still staged.
    ~HomeWriter() override;
    HomeWriter(const HomeWriter&) = delete;
    HomeWriter& operator=(const HomeWriter&) = delete;

    Result<void, std::string> verified(const VlbakCounts& counts) override;
    Result<void, std::string> begin(const VlbakEntry& entry) override;
    Result<void, std::string> data(std::string_view piece) override;
    Result<void, std::string> end() override;

    // Makes the links held back; after the read succeeded.
    Result<void, std::string> finish();

    // Whether the read failed in a write of this writer (its text then is
    // "{path}: {error}") rather than in the archive.
    bool failed() const { return failed_; }
    std::uint64_t files() const { return files_; }

private:
    // A record held until the archive has verified.
    struct Held {
        std::vector<std::string> comps;  // the path in normal pieces
        std::string path;
        std::uint32_t mode = 0;
        VlbakKind kind = VlbakKind::File;
        std::size_t staged = 0;  // a file's name in the staging folder
        std::string target;      // a link's, one byte past the limit at most
    };
    Result<void, std::string> fail(const std::string& path, const std::string& error);
    Result<void, std::string> stage_file(const VlbakEntry& entry);
    Result<void, std::string> restore_record(const Held& record);
    Result<void, std::string> place_file(const Held& file);
    Result<void, std::string> copy_staged(const std::string& name, const os::Fd& parent, const Held& file);
    Result<void, std::string> make_dir(const Held& dir);
    Result<void, std::string> make_link(const Held& link);
    void discard();

    os::Fd home_;
    std::function<void()> on_verified_;
    VlbakEntry entry_;
    os::Fd file_;             // the file record being staged
    std::string stage_name_;  // the staging folder, below the home
    os::Fd stage_;
    std::size_t staged_ = 0;  // files staged, named "0" on
    std::size_t placed_ = 0;  // of them, moved into the home
    std::vector<Held> held_;
    std::vector<const Held*> links_;  // in held_, made last
    std::unordered_set<std::string> link_paths_;
    std::unordered_set<std::string> folders_;  // every folder a record was written below
    std::uint64_t files_ = 0;
    bool failed_ = false;
};

}  // namespace vorlo
