#pragma once
// The failure of one cleanup step, each kind with the text where it has one.
#include <string>
#include <utility>

#include "ipc/errors.hpp"

namespace vorlo {

struct CleanError {
    enum class Kind {
        Io,            // the system's error text
        Path,          // the offending relative path, or one that cannot be walked safely
        NeedsArchive,  // the journal asks for the archive step, which the phase machine does not do
        Other,         // the JSON reader's or writer's text, or a refusal
        RolledBack,    // the journal was rolled back
        Archive,       // the backup archive is unreadable or fails verification
    };
    Kind kind = Kind::Other;
    std::string text;

    static CleanError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static CleanError path(std::string t) { return {Kind::Path, std::move(t)}; }
    static CleanError other(std::string t) { return {Kind::Other, std::move(t)}; }

    // Towards the interface: the archive's failures are "BACKUP_VERIFY_FAILED",
    // every other kind "CLEAN_INTERRUPTED".
    ErrorCode code() const { return kind == Kind::Archive ? ErrorCode::BackupVerifyFailed : ErrorCode::CleanInterrupted; }

    bool operator==(const CleanError&) const = default;
};

}  // namespace vorlo
