/*
 * Maps error codes and action ids to their wire names and back, and writes and reads the two
 * records that carry them. An enumerator's value is its index in a name table, so the tables and
 * the enums must keep the same order. Each record has one template that builds its object:
 * instantiated with json it gives the value, with ordered_json the text. Reading goes the other
 * way, checks member by member and returns the first problem as a message.
 */
#include "ipc/errors.hpp"

#include "base/fail.hpp"
#include "read_util.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
// Labels and texts come from callers and may hold bytes that are not UTF-8.
using record_io::compact;

namespace {

// The entry at index i names the enumerator with value i. A name inserted or moved here without
// the same change in the enum sends codes out under the wrong names.
constexpr std::string_view kErrorNames[] = {
    "PERMISSION_DENIED",
    "OFFLINE",
    "DAEMON_NOT_RUNNING",
    "KEY_INVALID_SIGNATURE",
    "KEY_EXPIRED",
    "KEY_REVOKED",
    "KEY_NAME_INVALID",
    "PROXY_AUTH_REJECTED",
    "PROXY_UNREACHABLE",
    "UPSTREAM_UNRELIABLE",
    "CLEAN_INTERRUPTED",
    "BACKUP_VERIFY_FAILED",
    "UPDATE_SIGNATURE_INVALID",
    "CODE_INVALID",
    "CLAUDE_UNFENCED",
    "PROXY_URL_INVALID",
    "CONFIG_INVALID",
    "LEGACY_INSTALL_PRESENT",
    "UNKNOWN_SETTING",
    "NOT_IMPLEMENTED",
    "INTERNAL_ERROR",
};

constexpr std::string_view kActionNames[] = {
    "retry",
    "reconnect",
    "repair",
    "restart_claude_hint",
    "change_exit",
    "open_site",
    "restart_app",
    "resume_clean",
    "rollback_clean",
    "view",
    "contact_vendor",
    "resume_protect",
    "relaunch_claude",
};

// Catches a name added or dropped, but not two that changed places. The same counts size the all_*
// arrays below.
static_assert(std::size(kErrorNames) == 21);
static_assert(std::size(kActionNames) == 13);

template <class E, std::size_t N>
std::optional<E> find_name(const std::string_view (&names)[N], std::string_view text) {
    // Exact and case-sensitive: "retry" is found at index 0, "Retry" or an empty text gives
    // nothing.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::array<E, N> enumerate() {
    std::array<E, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
    return out;
}

// A value that must be a JSON string holding one of the names `parse` knows;
// `what` says which kind of name in the type error.
template <class E>
Result<E> named_value(const json& v, const char* what, std::optional<E> (*parse)(std::string_view)) {
    // Must come before get_ref, which throws when the value is not a string.
    if (!v.is_string()) return err(std::string("invalid type: expected ") + what);
    auto e = parse(v.get_ref<const std::string&>());
    if (!e) return err("unknown variant `" + v.get<std::string>() + "`");
    return *e;
}

}  // namespace

// Filled by casting 0 to N-1, so the enumerators must run from zero without gaps.
const std::array<ErrorCode, 21> all_error_codes = enumerate<ErrorCode, 21>();
const std::array<ActionId, 13> all_action_ids = enumerate<ActionId, 13>();

// The value indexes the table without a range check, so `code` has to be a declared enumerator.
std::string_view to_string(ErrorCode code) { return kErrorNames[static_cast<std::size_t>(code)]; }

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
    return find_name<ErrorCode>(kErrorNames, name);
}

Result<ErrorCode> error_code_from_value(const json& v) {
    return named_value<ErrorCode>(v, "an error code name", error_code_from_name);
}

namespace {

struct KeyRefusal {
    std::string_view code;
    ErrorCode answer;
};
constexpr std::array<KeyRefusal, 5> kKeyRefusals{{
    {"IDENTITY_EXPIRED", ErrorCode::KeyExpired},
    {"IDENTITY_NAME_INVALID", ErrorCode::KeyNameInvalid},
    {"IDENTITY_DEVICE_MISMATCH", ErrorCode::KeyNameInvalid},
    {"IDENTITY_FILE_NAME_INVALID", ErrorCode::KeyNameInvalid},
    {"IDENTITY_ENCRYPTED_UNSUPPORTED", ErrorCode::KeyNameInvalid},
}};

}  // namespace

// Scans the short table and falls back to KeyInvalidSignature for a code that is not listed, the
// empty one included. "IDENTITY_DEVICE_MISMATCH", for example, answers KeyNameInvalid.
ErrorCode key_file_refusal(std::string_view identity_code) {
    for (const auto& r : kKeyRefusals) {
        if (r.code == identity_code) return r.answer;
    }
    return ErrorCode::KeyInvalidSignature;
}

std::string_view to_string(ActionId id) { return kActionNames[static_cast<std::size_t>(id)]; }

std::optional<ActionId> action_id_from_name(std::string_view name) {
    return find_name<ActionId>(kActionNames, name);
}

Result<ActionId> action_id_from_value(const json& v) {
    return named_value<ActionId>(v, "an action name", action_id_from_name);
}

namespace {

// ordered_json keeps the order of these assignments, so text starts with `id`; plain json sorts
// its keys.
template <class J>
J action_value(const Action& a) {
    J out = J::object();
    out["id"] = std::string(to_string(a.id));
    out["label"] = a.label;
    return out;
}

template <class J>
J event_value(const ErrorEvent& e) {
    J out = J::object();
    out["code"] = std::string(to_string(e.code));
    out["headline"] = e.headline;
    out["detail"] = e.detail;
    // Without an action the key is still written, as null; from_value takes null and a missing key
    // alike.
    out["action"] = e.action ? action_value<J>(*e.action) : J(nullptr);
    return out;
}

}  // namespace

json Action::to_value() const { return action_value<json>(*this); }
std::string Action::to_text() const { return compact(action_value<ordered_json>(*this)); }

Result<Action> Action::from_value(const json& v) {
    // find() on a non-object returns end(), so without this check a wrong type would be reported
    // as a missing `id`.
    if (!v.is_object()) return err("invalid type: expected an object");
    const json* id = wire_read::member(v, "id");
    if (!id) return err(wire_read::missing("id"));
    auto parsed = action_id_from_value(*id);
    if (!parsed) return err(parsed.error() + " for field `id`");
    auto label = VORLO_TRY(wire_read::string_field(v, "label"));
    return Action{*parsed, std::move(label)};
}

ErrorEvent ErrorEvent::make(ErrorCode code, std::string_view headline, std::string_view detail,
                            std::optional<Action> action) {
    return ErrorEvent{code, std::string(headline), std::string(detail), std::move(action)};
}

json ErrorEvent::to_value() const { return event_value<json>(*this); }
std::string ErrorEvent::to_text() const { return compact(event_value<ordered_json>(*this)); }

Result<ErrorEvent> ErrorEvent::from_value(const json& v) {
    if (!v.is_object()) return err("invalid type: expected an object");
    ErrorEvent out;
    const json* code = wire_read::member(v, "code");
    if (!code) return err(wire_read::missing("code"));
    auto parsed = error_code_from_value(*code);
    if (!parsed) return err(parsed.error() + " for field `code`");
    out.code = *parsed;
    auto headline = VORLO_TRY(wire_read::string_field(v, "headline"));
    out.headline = std::move(headline);
    auto detail = VORLO_TRY(wire_read::string_field(v, "detail"));
    out.detail = std::move(detail);
    if (const json* a = wire_read::member(v, "action"); a && !a->is_null()) {
        auto action = Action::from_value(*a);
        // Suffixes build up from the inside out: a bad id "x" reads "unknown variant `x` for field
        // `id` for field `action`".
        if (!action) return err(action.error() + " for field `action`");
        out.action = std::move(*action);
    }
    return out;
}

}  // namespace vorlo
