/*
 * Builds the failure texts, passing each path through the lossy UTF-8 conversion so that a file
 * name with invalid bytes can still be shown.
 */
#include "base/fail.hpp"

#include <system_error>

#include "base/lossy_utf8.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

Fail fail_path(std::string code, const fs::path& path) { return Fail(std::move(code), path_text(path)); }

// The errno goes into the text and also into Fail::err, which not_found() and is_timeout() test;
// fail_path and fail_owner leave it 0.
Fail fail_error(std::string code, const fs::path& path, int err) {
    return Fail(std::move(code), path_text(path) + ": " + os_error_text(err), err);
}

Fail fail_owner(std::string code, const fs::path& path, std::uint32_t uid) {
    return Fail(std::move(code), path_text(path) + " owned by uid " + std::to_string(uid));
}

Fail fail_error_only(std::string code, int err) { return Fail(std::move(code), os_error_text(err), err); }

}  // namespace vorlo
