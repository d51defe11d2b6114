#include "ipc/json_file.hpp"

namespace vorlo::strict_json {

std::string FileFailure::text() const {
    if (file) return file->display();
    if (parse) return describe(*parse);
    return "malformed";
}

Result<nlohmann::json, FileFailure> read_file(const std::filesystem::path& path, std::uint64_t cap, Limits limits,
                                              os::ReadOptions options) {
    auto bytes = os::read_file(path, cap, options);
    if (!bytes) return unexpected(FileFailure{bytes.error(), std::nullopt});
    auto value = parse(*bytes, limits);
    if (!value) return unexpected(FileFailure{std::nullopt, value.error()});
    return std::move(*value);
}

}  // namespace vorlo::strict_json
