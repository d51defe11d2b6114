/*
 * Reads a file and parses it strictly, reporting a failed read and refused text through the same
 * Fail type.
 */
#include "ipc/json_file.hpp"

namespace vorlo::strict_json {

namespace {

// Carries the refusal's code and byte offset, none of the file's text.
Fail refusal_fail(const Failure& f) { return {std::string(code(f.refusal)), "at byte " + std::to_string(f.offset)}; }

}  // namespace

Result<nlohmann::json, Fail> read_file(const std::filesystem::path& path, std::uint64_t cap, Limits limits,
                                       os::ReadOptions options) {
    auto bytes = VORLO_TRY(os::read_file(path, cap, options));
    auto value = parse(bytes, limits);
    if (!value) return unexpected(refusal_fail(value.error()));
    return std::move(*value);
}

}  // namespace vorlo::strict_json
