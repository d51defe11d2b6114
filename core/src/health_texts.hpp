#pragma once
// The check-up's sentences in both languages, named by HealthTextId; the
// rules and the summary pick them by name and the input's language.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/records.hpp"

namespace vorlo::health {

// Names of the texts, in table order.
enum class HealthTextId : std::uint8_t {
    EntriesAllIncluded,
    ClaudeNotInstalled,
    EntriesNotIsolated,
    EntriesUnverified,
    UnofficialInstall,
    KnownBadExtension,
    FenceInPlace,
    NotIsolatedNoResidue,
    ResidueFound,
    RulesMissing,
    ClaudeOutsideFence,
    CredentialsSafe,
    NothingStored,
    KeychainOpen,
    CredentialsFileOpen,
    ChannelOk,
    ChannelOkLookupsUnseen,
    NoChannel,
    ChannelUnreachable,
    LookupsBypassChannel,
    NoInterference,
    OtherNetworkApp,
    SummaryOk,
    SummaryWarn,
    SummaryError,
    NotChecked,
    LimitCowork,
    LimitSystemLookups,
    LimitBrowserSignIn,
    LocalPortAllowed,
    VersionsCoexist,
    StartupItemChanges,
    OldSignIn,
    OtherNetworkSettings,
    AddressesRedirected,
    PointsAtUs,
    OfficialAddress,
    Present,
    ReportedOnly,
    DefaultLocation,
    Precedence,
    Unreadable,
    SignedIn,
    NotOnPath,
    ProfileOverrides,
    ProfileFollowed,
    ChannelRefused,
    EditorWrapperOther,
    Count,
};

std::string_view health_text(HealthTextId id, Language lang);
// The text for a count of `n`: English has a singular form for one.
std::string_view health_text(HealthTextId id, Language lang, std::size_t n);

}  // namespace vorlo::health
