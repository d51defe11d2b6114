#pragma once
// The smaller records that travel inside responses besides the state
// snapshot: surface details, the health vocabulary, exit command results and
// the enumerations that requests carry as arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/errors.hpp"
#include "ipc/names.hpp"
#include "ipc/state.hpp"

namespace vorlo {

enum class DimensionId { Fence, Credentials, Components, RemoteReach, LoginUpdate };
enum class HealthLevel { Ok, Warn, Error };  // increasing severity
enum class HealthRowId { Entries, FenceAndResidue, Credentials, ExitAndDns, Coexistence };
enum class HealthRunLevel { Quick, Full };

namespace wire {
template <> struct Names<DimensionId> {
    static constexpr std::string_view list[] = {"fence", "credentials", "components", "remote_reach", "login_update"};
};
template <> struct Names<HealthLevel> {
    static constexpr std::string_view list[] = {"ok", "warn", "error"};
};
template <> struct Names<HealthRowId> {
    static constexpr std::string_view list[] = {"entries", "fence_and_residue", "credentials", "exit_and_dns",
                                                "coexistence"};
};
template <> struct Names<HealthRunLevel> {
    static constexpr std::string_view list[] = {"quick", "full"};
};
}  // namespace wire

// The user's language as requests carry it in `lang`. "en-US" reads as
// English; both values are written back as "zh-CN" and "en".
enum class Language { ZhCn, En };

namespace language {
std::optional<Language> from_name(std::string_view text);
std::string_view name(Language lang);
inline bool english(Language lang) { return lang == Language::En; }
// The one of a pair of texts written in both languages.
template <class T>
constexpr const T& pick(Language lang, const T& zh, const T& en) {
    return lang == Language::En ? en : zh;
}
}  // namespace language

// Every record: `to_value` gives the generic JSON value, `to_text` the compact
// text with fields in declaration order; absent optionals are written as null.

struct DimensionScore {
    DimensionId id = DimensionId::Fence;
    std::string label;
    std::uint8_t points = 0;
    std::uint8_t max = 0;
    std::string reason;
    std::optional<std::string> improve;

    bool operator==(const DimensionScore&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

struct SurfaceDetails {
    SurfaceId id = SurfaceId::Terminal;
    std::string label;
    std::optional<std::uint8_t> score;
    std::optional<Band> band;
    bool live = false;
    std::vector<DimensionScore> dimensions;  // in DimensionId order; empty when not rated
    std::string basis;

    bool operator==(const SurfaceDetails&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

struct HealthSummary {
    HealthLevel level = HealthLevel::Ok;
    std::string text;

    bool operator==(const HealthSummary&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

struct RouteRow {
    Route route = Route::Direct;
    std::uint32_t kbps_up = 0;
    std::optional<std::uint32_t> latency_ms;
    bool reliable = false;
    bool current = false;

    bool operator==(const RouteRow&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

struct DetectedKeyFile {
    std::string path;
    std::string name;  // last component of `path`
    std::optional<std::string> expires;

    bool operator==(const DetectedKeyFile&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

struct ExitImportKeyResp {
    bool ok = false;
    std::optional<std::string> name;
    std::optional<std::string> expires;
    std::optional<ErrorCode> error_code;
    // The reader's own code for a refused file ("TUNNEL_WG_PEERS",
    // "IDENTITY_DEVICE_MISMATCH"), which the interface words; written only
    // when present, like the detail of exit.set_proxy's answer.
    std::optional<std::string> detail;

    bool operator==(const ExitImportKeyResp&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
};

}  // namespace vorlo
