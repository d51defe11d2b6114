// "update.install": the root half of an update. Nothing the app checked is
// trusted: the manifest is verified with the daemon's own keys against the
// last installed release, and the installer sees only a root-owned copy of
// the very bytes that were hashed.
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/sha256.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

namespace {

namespace fs = std::filesystem;
using Answer = Result<nlohmann::json, RpcError>;

constexpr std::size_t kChunk = 1u << 20;

nlohmann::json refused(const char* code) {
    return {{"detail", code}, {"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}};
}

std::string text_arg_or_empty(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The `updated_at` of the last installed release; none unless the record is
// an object with an integer `updated_at` and a text `version`.
std::optional<std::int64_t> rollback_floor(const Sys& sys, const Layout& layout) {
    auto bytes = sys.read(layout.update_record());
    if (!bytes) return std::nullopt;
    const auto parsed = strict_json::parse(*bytes, strict_json::kLenient);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& doc = *parsed;
    auto at = doc.find("updated_at");
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return std::nullopt;
    if (at == doc.end() || !at->is_number_integer()) return std::nullopt;
    if (at->is_number_unsigned() &&
        at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return at->get<std::int64_t>();
}

// Feeds the handle's bytes from the start to `take`, at most `limit` of
// them; the count fed, or the errno of a failed read.
template <class F>
Result<std::uint64_t, int> stream(int fd, std::uint64_t limit, F take) {
    std::string buf(kChunk, '\0');
    std::uint64_t at = 0;
    while (at < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - at));
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        if (n == 0) break;
        take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return at;
}

// The new bundle's daemon program, checked against its payload manifest;
// the payload goes with the call.
Result<fs::path, Fail> checked_program(Payload payload) { return payload.verified("vasteld"); }

Result<fs::path, Fail> bundle_program(const fs::path& folder) {
    VORLO_TRY(Payload payload, Payload::load(folder));
    return checked_program(std::move(payload));
}

}  // namespace

Answer Core::cmd_update_install(const nlohmann::json& args) {
    if (!receipt) return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});
    const std::string path = text_arg_or_empty(args, "path");
    const std::string manifest = text_arg_or_empty(args, "manifest");
    const std::string sig = text_arg_or_empty(args, "sig");

    const auto floor = rollback_floor(sys, layout);
    auto verified = ReleaseManifest::verify(manifest, sig, release_keys, floor);
    if (!verified) {
        log("update.install: manifest refused (" + to_string(verified.error()) + ")");
        // The app words each apart: an older release and an unknown signer
        // can never install, whatever is downloaded again.
        switch (verified.error().kind) {
            case SignError::Kind::Superseded: return refused("UPDATE_SUPERSEDED");
            case SignError::Kind::UnknownIssuer: return refused("UPDATE_UNTRUSTED_SIGNER");
            default: return refused("UPDATE_MANIFEST_INVALID");
        }
    }
    const ReleaseManifest release = std::move(*verified);
    const ReleaseDoc& doc = release.doc;
    if (!release.is_newer_than(kDaemonVersion)) {
        log("update.install: " + doc.version + " is not newer than " + kDaemonVersion);
        return refused("UPDATE_NOT_NEWER");
    }
    if (!doc.macos) return refused("UPDATE_NO_ARTIFACT");
    const Artifact& artifact = *doc.macos;
    // The app asks before it offers a release: everything about the release
    // is checked, nothing about a package, nothing is installed.
    if (auto only = args.find("check_only"); only != args.end() && *only == true)
        return nlohmann::json{{"error_code", nullptr}, {"ok", true}, {"version", doc.version}};

    // One handle for every check and read: the download lies in a folder the
    // user controls, where a link, a FIFO or an endless file could take the
    // name's place between two opens.
    if (path.empty() || path.front() != '/') return refused("UPDATE_PATH_INVALID");
    auto opened = sys.open_user_file(path);
    if (!opened) return refused("UPDATE_PATH_INVALID");
    const int fd = opened->fd.get();
    if (opened->size != artifact.size) return refused("UPDATE_SIZE_MISMATCH");

    // One byte past the signed size is enough to tell a file that grew.
    const std::uint64_t limit = artifact.size + 1;
    Sha256Stream hasher;
    auto hashed = stream(fd, limit, [&](std::string_view piece) { hasher.update(piece); });
    if (hashed && *hashed > artifact.size) return refused("UPDATE_SIZE_MISMATCH");
    if (!hashed || hasher.final_hex() != artifact.sha256) {
        log("update.install: package hash differs from the signed manifest");
        return refused("UPDATE_HASH_MISMATCH");
    }

    emit_progress(ProgressStep::UpdateInstall);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(artifact.size));
    auto read = stream(fd, limit, [&](std::string_view piece) { bytes.append(piece); });
    if (!read) return unexpected(RpcError{ErrorCode::InternalError, "UPDATE_READ: " + os_error_text(read.error())});
    if (*read > artifact.size) return refused("UPDATE_SIZE_MISMATCH");
    if (sha256_hex(bytes) != artifact.sha256) return refused("UPDATE_HASH_MISMATCH");
    opened->fd.reset();

    const fs::path copy = layout.updates_dir() / ("Vorlo-" + doc.version + ".pkg");
    if (auto made = sys.ensure_dir(layout.updates_dir(), 0700, Owner::root_wheel()); !made)
        return unexpected(daemon::internal(made.error()));
    if (auto written = sys.write_atomic(copy, bytes, 0600, Owner::root_wheel()); !written)
        return unexpected(daemon::internal(written.error()));
    bytes = std::string();

    if (!sys.run({"/usr/sbin/installer", "-pkg", sys.fs(copy).string(), "-target", "/"}).ok) {
        log("update.install: installer failed for " + doc.version);
        end_progress();
        (void)sys.remove_file(copy);
        return unexpected(RpcError{ErrorCode::InternalError, std::string("UPDATE_INSTALLER_FAILED")});
    }
    emit_progress(ProgressStep::UpdateService);

    const fs::path bundle = Layout::app_payload_dir();
    if (!sys.is_dir(bundle)) {
        log("update.install: no bundle payload at the expected place; daemon binary unchanged");
    } else {
        auto program = bundle_program(sys.fs(bundle));
        if (!program) {
            log("update.install: bundle payload not usable (" + program.error().code + "); daemon binary unchanged");
        } else {
            if (auto installed = sys.install_file(*program, Layout::daemon_bin(), 0755, Owner::root_wheel());
                !installed)
                return unexpected(daemon::internal(installed.error()));
            log("update.install: daemon binary refreshed from the new bundle");
        }
    }

    // Sorted keys: at, updated_at, version.
    const nlohmann::json record{{"at", now()}, {"updated_at", doc.updated_at}, {"version", doc.version}};
    if (auto written = sys.write_atomic(layout.update_record(), record.dump(), 0600, Owner::root_wheel()); !written)
        return unexpected(daemon::internal(written.error()));
    (void)sys.remove_file(copy);

    emit_progress(ProgressStep::UpdateDone);
    end_progress();
    log("update.install: " + doc.version + " installed; restarting the daemon");
    restart_requested = true;
    drain_steps();
    return nlohmann::json{{"error_code", nullptr}, {"ok", true}, {"version", doc.version}};
}

}  // namespace vorlo
