#pragma once
// The coarse error vocabulary shared by the daemon and the app, the suggested
// next steps shown with an error, and the payload of the "error" event. Only
// the names travel; the app keys its texts on "err." followed by the name.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo {

enum class ErrorCode {
    PermissionDenied,
    Offline,
    DaemonNotRunning,
    KeyInvalidSignature,
    KeyExpired,
    KeyRevoked,
    KeyNameInvalid,
    ProxyAuthRejected,
    ProxyUnreachable,
    UpstreamUnreliable,
    CleanInterrupted,
    BackupVerifyFailed,
    UpdateSignatureInvalid,
    CodeInvalid,  // a sign-in code the Claude tool refused
    ClaudeUnfenced,
    ProxyUrlInvalid,
    ConfigInvalid,
    LegacyInstallPresent,
    UnknownSetting,
    NotImplemented,
    InternalError,
};

// Every code, in declaration order.
extern const std::array<ErrorCode, 21> all_error_codes;

// The code's name, which is also its display text.
std::string_view to_string(ErrorCode code);
// Exact, case-sensitive match of a name; nothing for any other text.
std::optional<ErrorCode> error_code_from_name(std::string_view name);
// Reads a code from a JSON string holding its name.
Result<ErrorCode> error_code_from_value(const nlohmann::json& v);

// What an import of a key file answers for the key-file parser's code:
// "KEY_EXPIRED", "KEY_NAME_INVALID" for the file-name and device rules, and
// "KEY_INVALID_SIGNATURE" for every other code (exact comparison), the
// WireGuard parser's included. This is the answer's class only: the answer
// carries the reader's code as its detail, and the interface words that. The
// daemon and the app answer alike.
ErrorCode key_file_refusal(std::string_view identity_code);

enum class ActionId {
    Retry,
    Reconnect,
    Repair,
    RestartClaudeHint,
    ChangeExit,
    OpenSite,
    RestartApp,
    ResumeClean,
    RollbackClean,
    View,
    ContactVendor,
    ResumeProtect,
    RelaunchClaude,
};

extern const std::array<ActionId, 13> all_action_ids;

std::string_view to_string(ActionId id);
std::optional<ActionId> action_id_from_name(std::string_view name);
Result<ActionId> action_id_from_value(const nlohmann::json& v);

// A suggested next step with its button text in the requested language.
struct Action {
    ActionId id = ActionId::Retry;
    std::string label;

    bool operator==(const Action&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;  // compact, fields in declaration order
    static Result<Action> from_value(const nlohmann::json& v);
};

// The payload of the daemon's "error" event.
struct ErrorEvent {
    ErrorCode code = ErrorCode::InternalError;
    std::string headline;
    std::string detail;
    std::optional<Action> action;  // written as null when absent

    static ErrorEvent make(ErrorCode code, std::string_view headline, std::string_view detail,
                           std::optional<Action> action = std::nullopt);

    bool operator==(const ErrorEvent&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<ErrorEvent> from_value(const nlohmann::json& v);
};

}  // namespace vorlo
