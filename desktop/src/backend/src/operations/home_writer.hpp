#pragma once
// Writes an archive's records back into the home as the reader hands them
// out. Every folder on the way is opened from a handle of the home without
// following a link, so neither a link already in the home nor one the
// archive brings can lead a write outside it; the archive's links are made
// only after everything else, and a record below one of them is refused.
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/vlbak.hpp"
#include "os/fd.hpp"

namespace vorlo {

class HomeWriter final : public VlbakSink {
public:
    // `on_verified` runs once the archive has verified, before any write.
    HomeWriter(os::Fd home, std::function<void()> on_verified);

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
    struct Link {
        std::vector<std::string> comps;
        std::string path;
        std::string target;
    };
    Result<void, std::string> fail(const std::string& path, const std::string& error);
    Result<void, std::string> begin_file(const std::vector<std::string>& comps, std::uint32_t mode);
    Result<void, std::string> make_dir(const std::vector<std::string>& comps, std::uint32_t mode);
    Result<void, std::string> make_link(const Link& link);

    os::Fd home_;
    std::function<void()> on_verified_;
    VlbakEntry entry_;
    std::vector<std::string> comps_;  // entry_'s path in normal pieces
    os::Fd file_;                     // the file record being written
    Link link_;                       // the link record being gathered
    std::vector<Link> links_;
    std::unordered_set<std::string> link_paths_;
    std::unordered_set<std::string> folders_;  // every folder a record was written below
    std::uint64_t files_ = 0;
    bool failed_ = false;
};

}  // namespace vorlo
