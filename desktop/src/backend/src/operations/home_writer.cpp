#include "home_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "os/dir_walk.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace {

constexpr std::size_t kMaxLinkTarget = 4096;

// A record path in its normal pieces: repeated "/" and inner "." dropped.
std::vector<std::string> pieces_of(std::string_view path) {
    std::vector<std::string> out;
    for (auto piece : text::split(path, '/')) {
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
    }
    return out;
}

std::string joined(const std::vector<std::string>& comps, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('/');
        out += comps[i];
    }
    return out;
}

std::filesystem::path parent_of(const std::vector<std::string>& comps) {
    std::filesystem::path p;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) p /= comps[i];
    return p;
}

std::string errno_text() { return os_error_text(errno); }

}  // namespace

HomeWriter::HomeWriter(os::Fd home, std::function<void()> on_verified)
    : home_(std::move(home)), on_verified_(std::move(on_verified)) {}

Result<void, std::string> HomeWriter::verified(const VlbakCounts&) {
    if (on_verified_) on_verified_();
    return {};
}

Result<void, std::string> HomeWriter::fail(const std::string& path, const std::string& error) {
    failed_ = true;
    return unexpected(path + ": " + error);
}

Result<void, std::string> HomeWriter::begin(const VlbakEntry& entry) {
    entry_ = entry;
    if (!vlbak::valid_path(entry.path)) return fail(entry.path, "bad path " + entry.path);
    comps_ = pieces_of(entry.path);
    for (std::size_t n = 1; n < comps_.size(); ++n) {
        if (link_paths_.contains(joined(comps_, n))) return fail(entry.path, "below a link");
    }
    if (entry.kind == VlbakKind::Symlink) {
        if (folders_.contains(joined(comps_, comps_.size()))) return fail(entry.path, "records below a link");
        link_ = Link{comps_, entry.path, std::string()};
        return {};
    }
    for (std::size_t n = 1; n < comps_.size(); ++n) folders_.insert(joined(comps_, n));
    if (entry.kind == VlbakKind::Dir) {
        folders_.insert(joined(comps_, comps_.size()));
        return make_dir(comps_, entry.mode);
    }
    return begin_file(comps_, entry.mode);
}

Result<void, std::string> HomeWriter::data(std::string_view piece) {
    switch (entry_.kind) {
        case VlbakKind::File:
            if (auto w = os::write_all(file_.get(), piece); !w) return fail(entry_.path, os_error_text(w.error().err));
            return {};
        case VlbakKind::Symlink:
            link_.target.append(piece);
            if (link_.target.size() > kMaxLinkTarget) return fail(entry_.path, os_error_text(ENAMETOOLONG));
            return {};
        case VlbakKind::Dir: return {};  // a folder's data means nothing
    }
    return {};
}

Result<void, std::string> HomeWriter::end() {
    switch (entry_.kind) {
        case VlbakKind::File:
            if (::close(file_.release()) != 0) return fail(entry_.path, errno_text());
            ++files_;
            return {};
        case VlbakKind::Symlink:
            link_paths_.insert(joined(link_.comps, link_.comps.size()));
            links_.push_back(std::move(link_));
            return {};
        case VlbakKind::Dir: return {};
    }
    return {};
}

Result<void, std::string> HomeWriter::begin_file(const std::vector<std::string>& comps, std::uint32_t mode) {
    auto parent = os::open_dir_below(home_.get(), parent_of(comps), true);
    if (!parent) return fail(entry_.path, os_error_text(parent.error().err));
    const char* leaf = comps.back().c_str();
    (void)::unlinkat(parent->get(), leaf, 0);
    const mode_t bits = mode == 0 ? 0600 : static_cast<mode_t>(mode & 07777);
    auto created = os::create_file_at(parent->get(), leaf, bits);
    if (!created) return fail(entry_.path, os_error_text(created.error().err));
    file_ = std::move(*created);
    return {};
}

Result<void, std::string> HomeWriter::make_dir(const std::vector<std::string>& comps, std::uint32_t mode) {
    auto parent = os::open_dir_below(home_.get(), parent_of(comps), true);
    if (!parent) return fail(entry_.path, os_error_text(parent.error().err));
    const char* leaf = comps.back().c_str();
    struct stat st {};
    if (::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(parent->get(), leaf, 0) != 0)
        return fail(entry_.path, errno_text());
    if (::mkdirat(parent->get(), leaf, 0777) != 0 && errno != EEXIST) return fail(entry_.path, errno_text());
    auto dir = os::open_dir_below(parent->get(), leaf);
    if (!dir) return fail(entry_.path, os_error_text(dir.error().err));
    const mode_t bits = mode == 0 ? 0700 : static_cast<mode_t>(mode & 07777);
    if (::fchmod(dir->get(), bits) != 0) return fail(entry_.path, errno_text());
    return {};
}

Result<void, std::string> HomeWriter::make_link(const Link& link) {
    auto parent = os::open_dir_below(home_.get(), parent_of(link.comps), true);
    if (!parent) return fail(link.path, os_error_text(parent.error().err));
    const char* leaf = link.comps.back().c_str();
    (void)::unlinkat(parent->get(), leaf, 0);
    if (::symlinkat(link.target.c_str(), parent->get(), leaf) != 0) return fail(link.path, errno_text());
    return {};
}

Result<void, std::string> HomeWriter::finish() {
    for (const auto& link : links_) {
        VORLO_TRY_VOID(make_link(link));
    }
    return {};
}

}  // namespace vorlo
