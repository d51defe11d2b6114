#pragma once
// App updates: the signed release check, the package download into the
// updates folder, the hand-over to the daemon's install and the background
// worker that keeps both fresh.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_config.hpp"
#include "base/result.hpp"
#include "core/release.hpp"
#include "os/thread.hpp"

namespace vorlo {

class RealBackend;

// The latest check's outcome; the backend state holds one.
struct UpdateCheck {
    // The newer release; when available, or when it has no package to install.
    std::optional<std::string> version;
    std::optional<std::string> notes_url;  // always "https://..."
    std::optional<std::string> manifest;   // the document as fetched (lossy UTF-8); only when available
    std::optional<std::string> signature;  // trimmed; only when available
    std::optional<Artifact> artifact;      // the document's "macos"; only when available
    std::optional<std::filesystem::path> download;  // the complete package already here
    // Why nothing can be installed now: no verified answer, a release without
    // a macOS package ("NO_PACKAGE"), or one the daemon refused ("REFUSED:").
    std::optional<std::string> reason;
    // An available release's last failed download ("CONNECT", "HTTP_404"...),
    // with the host that failed; cleared by the next check or download.
    std::optional<std::string> download_error;
    std::optional<std::string> failed_host;
    bool available = false;
    // The daemon gave its verdict on this release (it takes it); false while
    // no daemon answered, so the release is weighed again once one does.
    bool weighed = false;

    bool operator==(const UpdateCheck&) const = default;
};

namespace update {

// Fetches and verifies the release document, stores the record in the
// backend state (emitting "state:changed" when it differs from the last one)
// and in update-check.json's "check". Never fails: problems are `reason`.
UpdateCheck check(RealBackend& backend);
// Asks the daemon about the stored release when no daemon has weighed it
// yet; a refused one is no longer offered. Answers whether it is settled
// (weighed, refused, or nothing to weigh).
bool weigh(RealBackend& backend);
// A check's outcome for a release the daemon refused to install: not
// available, reason "REFUSED:" + the daemon's reason.
UpdateCheck refused(std::string reason);
// Notes in update-check.json's "refused" that the daemon refused this
// document for `reason`, so later checks of it answer `refused`.
void remember_refusal(RealBackend& backend, const std::string& manifest, std::string_view reason);

// What an update state offers, the one rule the hero's notice and the
// settings row both follow: restart into a downloaded package, download and
// install an available one, or check again.
enum class Offer { Check, Get, Restart };
Offer offer(const UpdateCheck& check);
std::string_view offer_name(Offer offer);

// The interface state's update member: {"available", "downloaded", "version"}.
nlohmann::json state_json(const UpdateCheck& check);
// The app's own members of it: "offer", "reason" (the check's, or "DOWNLOAD:"
// and the download error) and "host", the host that failed, when one did.
nlohmann::json page_members(const UpdateCheck& check, std::string_view release_url);
// The host of an address ("releases.example.com"); a "file://" address
// answers its path, anything without a host itself.
std::string host_of(std::string_view url);
// Records a failed download of the stored release (same version) and emits
// "state:changed"; a download stopped by the app quitting records nothing.
void note_download_failure(RealBackend& backend, const UpdateCheck& release, const std::string& error);

// What a refusal of the daemon's update.install leaves of a release: a damaged
// package is downloaded again; a release it can never install (older than the
// installed one, signed by a key it does not trust, a document it does not
// accept) is not offered again; anything else may work on another try.
// `detail` is the refusal's "detail" member.
enum class Refused { Retry, Package, Release };
Refused refusal_kind(std::string_view detail);
// Sets one member of update-check.json and "at"; an unreadable or non-object
// file starts over, a failed write is ignored. Serialised within the process.
void cache_put(RealBackend& backend, std::string_view member, nlohmann::json value);

// The signature's address beside the document: everything before the last
// "/" plus "/latest.sig", or "latest.sig" for an address without "/".
std::string signature_url(std::string_view release_url);

// FakeRoot: below the home, as the app's own support folder there;
// otherwise "updates" in the data folder.
std::filesystem::path updates_dir(const RealBackend& backend);
// A ".pkg" or ".part" file: the only kinds the updates folder manages.
bool is_download_name(const std::filesystem::path& name);
// "Vorlo-<version>.pkg" in `dir` when its size and SHA-256 match the
// record's artifact.
std::optional<std::filesystem::path> cached_artifact(const std::filesystem::path& dir, const UpdateCheck& check);

using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
struct DownloadOptions {
    std::string user_agent = "Vorlo";
    // Trust roots of the https client; none: the system's store.
    std::optional<std::filesystem::path> ca_file;
    // Set: the transfer ends as "STOPPED" (the app quitting).
    const std::atomic<bool>* stop = nullptr;
};
// The release's package into `dir`, checked against the signed size and
// digest; answers its path or an error text ("NO_VERSION", "URL_SCHEME",
// "TOO_LARGE", "SIZE_MISMATCH", "HASH_MISMATCH", "FILE:<kind>", ...). One
// download runs at a time in the process, so two callers never share a
// ".part"; the second finds the first's package complete.
Result<std::filesystem::path, std::string> download(const std::filesystem::path& dir, const UpdateCheck& check,
                                                    const DownloadProgress& progress,
                                                    const DownloadOptions& options = {});
// The options the app downloads with: "Vorlo/<version>", the system's store.
DownloadOptions download_options(const RealBackend& backend);
// 5 + floor(30 * done / total), at most 35 (5 for a zero total), reported
// as "update.apply" progress with the "update.p.download" text.
void download_progress(RealBackend& backend, std::uint64_t done, std::uint64_t total);
std::uint8_t download_percent(std::uint64_t done, std::uint64_t total);

// The nearest folder at or above the payload folder ending ".app", else
// "/Applications/Vorlo.app".
std::filesystem::path app_bundle(const std::filesystem::path& payload_dir);
// The arguments of /bin/sh that reopen the bundle two seconds later.
std::vector<std::string> relaunch_args(const std::filesystem::path& bundle);
// Sleeps 600 ms, then ends the process with status 0.
void exit_soon();

// The pause between passes; it must end soon once `stop` is requested.
using Sleeper = std::function<void(std::chrono::seconds, const os::StopSignal& stop)>;
inline constexpr std::chrono::seconds kNextDay{86'400};
inline constexpr std::chrono::seconds kRetrySoon{3'600};
// While no daemon has weighed an available release: it is asked again this
// often (a local question, no fetch), so a release it refuses stops being
// offered soon after it starts answering.
inline constexpr std::chrono::seconds kAskDaemonSoon{15};
// Pass after pass: check, download ahead, record "download", sleep (in
// kAskDaemonSoon steps, asking the daemon, while it has not weighed an
// available release). Holds the
// backend only during a pass; returns at the first pass that finds it gone,
// or once `stop` is requested (the backend quitting: its transfers end as
// "STOPPED" then, and a pass cut short that way records nothing).
void background_worker(std::weak_ptr<RealBackend> backend, const os::StopSignal& stop, const Sleeper& sleep = {});
// The worker thread's body: names the thread and runs the loop (`sleep`
// empty: the thread sleeps until the next pass or the stop).
void worker_thread(std::weak_ptr<RealBackend> backend, const Sleeper& sleep, const os::StopSignal& stop);

}  // namespace update

}  // namespace vorlo
