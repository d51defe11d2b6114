#pragma once
// The one JSON report the install, plan, uninstall and retire commands print;
// the desktop app reads it and keeps the install's as its record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "daemon-macos/install/operations.hpp"
#include "ipc/state.hpp"

namespace vorlo {

class Sys;

struct OpReport {
    std::string status;  // "PASS", "PLAN" (succeeded as a plan) or "FAIL"
    std::string op;      // "install", "plan", "uninstall" or "retire"
    std::string id;
    std::optional<std::string> error_code;  // failure only
    std::optional<std::string> detail;      // failure only
    std::optional<std::uint16_t> port;      // success only, when the outcome has one
    std::optional<std::uint32_t> gid;       // likewise
    bool dry_run = false;
    std::vector<std::string> steps;     // everything Sys recorded, oldest first, a failed run's too
    std::vector<std::string> warnings;  // empty on failure
    std::vector<UnfencedProcess> unfenced;  // empty on failure
    bool secrets_printed = false;  // always

    // Sys's steps are copied, not taken. Warnings raised before a failure
    // are not reported.
    static OpReport from_result(std::string op, const Sys& sys, std::string id,
                                Result<InstallOutcome, Fail> result);

    // One line: the twelve members in field order, absent values as null,
    // no blanks between tokens; invalid UTF-8 in a text becomes U+FFFD.
    std::string serialize() const;

    bool operator==(const OpReport&) const = default;
};

}  // namespace vorlo
