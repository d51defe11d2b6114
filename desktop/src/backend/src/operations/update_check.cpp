// The release check: the document and its detached signature fetched,
// verified against the app's release keys, compared with the running
// version, recorded in the state and in update-check.json.
#include <mutex>

#include "app_files.hpp"
#include "backend/answers.hpp"
#include "backend/http_get.hpp"
#include "backend/real_backend.hpp"
#include "backend/update.hpp"
#include "base/lossy_utf8.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "ipc/json_file.hpp"
#include "ipc/record_io.hpp"
#include "os/unix_time.hpp"

namespace vorlo::update {

using nlohmann::json;

namespace {

// The command workers and the background worker both write the file; each
// write is a read-modify-write of the whole object.
std::mutex g_cache_mutex;
// The daemon verifies a document in moments; a busy one (an install running)
// gives no verdict rather than hold the check.
constexpr std::chrono::seconds kDaemonVerdictWait{10};

std::optional<std::string> notes_candidate(const json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("notes_url");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const auto& url = it->get_ref<const std::string&>();
    if (url.size() < 8 || !url.starts_with("https://")) return std::nullopt;
    return url;
}

UpdateCheck failed(std::string reason) {
    UpdateCheck r;
    r.reason = std::move(reason);
    return r;
}

// Steps up to the verified comparison; the cached package is looked up by
// the caller.
UpdateCheck fetch_and_verify(const RealBackend& b) {
    const auto& cfg = b.config();
    const auto files = b.mode().release_files();
    auto doc_bytes = http::http_get(cfg.release_url, cfg.app_version, http::kHttpTimeout, files, &b.quitting());
    if (!doc_bytes) return failed("FETCH:" + doc_bytes.error());

    std::optional<std::string> signature;
    if (auto sig = http::http_get(signature_url(cfg.release_url), cfg.app_version, http::kHttpTimeout, files,
                                  &b.quitting());
        sig && text::valid_utf8(*sig))
        signature = std::string(text::trim_ascii(*sig));

    auto parsed = strict_json::parse(*doc_bytes, strict_json::kLenient);
    if (!parsed) return failed("MANIFEST_NOT_JSON");
    const json doc = std::move(*parsed);

    UpdateCheck r;
    r.notes_url = notes_candidate(doc);
    // A reply that names no version is no release at all (a portal's page,
    // an empty list): the check failed, it did not find the app up to date.
    if (!doc.is_object()) {
        r.reason = "NOT_A_RELEASE";
        return r;
    }
    if (auto v = doc.find("version"); v == doc.end() || v->is_null()) {
        r.reason = "NOT_A_RELEASE";
        return r;
    }
    if (!signature || signature->empty()) {
        r.reason = "UNSIGNED";
        return r;
    }

    auto verified = ReleaseManifest::verify(*doc_bytes, *signature, b.release_keys(), std::nullopt);
    if (!verified) {
        r.reason = "BAD_SIGNATURE:" + to_string(verified.error());
        return r;
    }
    UpdateCheck out;
    out.notes_url = verified->doc.notes_url;
    if (!verified->is_newer_than(cfg.app_version)) return out;
    out.version = verified->doc.version;
    // A release with nothing for this Mac can never be downloaded or
    // installed: it is told as such, never offered.
    if (!verified->doc.macos) {
        out.reason = "NO_PACKAGE";
        return out;
    }
    out.available = true;
    out.manifest = text::utf8_lossy(*doc_bytes);
    out.signature = std::move(signature);
    out.artifact = verified->doc.macos;
    return out;
}

// The daemon's refusal of this very document, as apply recorded it.
std::optional<std::string> refused_reason(const RealBackend& b, const std::string& manifest) {
    const auto file = b.config().data_dir / "update-check.json";
    std::lock_guard lock(g_cache_mutex);
    auto rec = strict_json::read_file(file, app_files::kRecordCap, strict_json::kLenient);
    if (!rec || !rec->is_object()) return std::nullopt;
    auto refused = rec->find("refused");
    if (refused == rec->end() || !refused->is_object()) return std::nullopt;
    auto sha = refused->find("sha256");
    auto why = refused->find("reason");
    if (sha == refused->end() || !sha->is_string() || why == refused->end() || !why->is_string()) return std::nullopt;
    if (*sha != sha256_hex(manifest)) return std::nullopt;
    return why->get<std::string>();
}

// The daemon's word on a release, asked without a package: whether it
// answered at all, and the refusal when it can never install the release.
struct Verdict {
    bool answered = false;
    std::optional<std::string> refusal;
};

Verdict daemon_verdict(RealBackend& b, const UpdateCheck& r) {
    if (!r.manifest || !r.signature) return {};
    auto answer = b.daemon_call(Command::UpdateInstall,
                                json{{"check_only", true}, {"manifest", *r.manifest}, {"sig", *r.signature}},
                                kDaemonVerdictWait, true);
    // An error reply (not installed, another command's refusal) is an answer
    // that refuses nothing about the release.
    if (!answer) return {answer.error().kind != DaemonError::Kind::SocketUnavailable &&
                             answer.error().kind != DaemonError::Kind::Timeout,
                         std::nullopt};
    Verdict v{true, std::nullopt};
    if (!answer->is_object()) return v;
    const auto detail = answer->find("detail");
    if (detail == answer->end() || !detail->is_string()) return v;
    if (refusal_kind(detail->get_ref<const std::string&>()) == Refused::Release) v.refusal = detail->get<std::string>();
    return v;
}

}  // namespace

UpdateCheck refused(std::string reason) { return failed("REFUSED:" + std::move(reason)); }

bool weigh(RealBackend& b) {
    const UpdateCheck stored = b.lock_state()->update_check;
    if (!stored.available || stored.weighed) return true;
    const Verdict v = daemon_verdict(b, stored);
    if (!v.answered) return false;
    {
        auto st = b.lock_state();
        if (st->update_check.version != stored.version || !st->update_check.available) return true;
        if (!v.refusal) {
            st->update_check.weighed = true;
            return true;
        }
        st->update_check = refused(*v.refusal);
    }
    if (stored.manifest) remember_refusal(b, *stored.manifest, *v.refusal);
    b.emit_state_changed();
    return true;
}

void remember_refusal(RealBackend& b, const std::string& manifest, std::string_view reason) {
    cache_put(b, "refused", json{{"reason", std::string(reason)}, {"sha256", sha256_hex(manifest)}});
}

std::string signature_url(std::string_view release_url) {
    const auto slash = release_url.rfind('/');
    if (slash == std::string_view::npos) return "latest.sig";
    return std::string(release_url.substr(0, slash)) + "/latest.sig";
}

UpdateCheck check(RealBackend& b) {
    UpdateCheck r = fetch_and_verify(b);
    // Cut short by the app quitting: it says nothing about the release, so
    // neither the record nor the state takes it.
    if (b.quitting().load()) return r;
    // A release the daemon refused to install stays refused: offering it
    // again would only lead to the same refusal.
    if (r.available && r.manifest) {
        if (auto why = refused_reason(b, *r.manifest)) {
            r = refused(std::move(*why));
        } else if (const Verdict v = daemon_verdict(b, r); v.refusal) {
            remember_refusal(b, *r.manifest, *v.refusal);
            r = refused(*v.refusal);
        } else {
            r.weighed = v.answered;
        }
    }
    if (r.available) r.download = cached_artifact(updates_dir(b), r);

    cache_put(b, "check",
              json{{"available", r.available},
                   {"current", b.config().app_version},
                   {"download", r.download.has_value()},
                   {"reason", answer::optional_text_value(r.reason)},
                   {"url", b.config().release_url},
                   {"version", answer::optional_text_value(r.version)}});

    bool changed = false;
    {
        auto st = b.lock_state();
        changed = !(st->update_check == r);
        st->update_check = r;
    }
    if (changed) b.emit_state_changed();
    return r;
}

Offer offer(const UpdateCheck& c) {
    if (!c.available) return Offer::Check;
    return c.download ? Offer::Restart : Offer::Get;
}

std::string_view offer_name(Offer o) {
    switch (o) {
        case Offer::Restart: return "restart";
        case Offer::Get: return "get";
        case Offer::Check: break;
    }
    return "check";
}

std::string host_of(std::string_view url) {
    constexpr std::string_view kFile = "file://";
    if (url.starts_with(kFile)) return std::string(url.substr(kFile.size()));
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

json page_members(const UpdateCheck& c, std::string_view release_url) {
    json reason = nullptr;
    json host = nullptr;
    if (c.reason) {
        reason = *c.reason;
        // The check's own failures are the release server's; a refusal or a
        // release without a package names no host.
        if (*c.reason != "NO_PACKAGE" && !c.reason->starts_with("REFUSED:")) host = host_of(release_url);
    } else if (c.available && !c.download && c.download_error) {
        reason = "DOWNLOAD:" + *c.download_error;
        host = answer::optional_text_value(c.failed_host);
    }
    return json{{"host", host}, {"offer", std::string(offer_name(offer(c)))}, {"reason", reason}};
}

void note_download_failure(RealBackend& b, const UpdateCheck& release, const std::string& error) {
    if (error == "STOPPED") return;
    {
        auto st = b.lock_state();
        if (st->update_check.version != release.version || !st->update_check.available) return;
        st->update_check.download_error = error;
        st->update_check.failed_host = release.artifact ? host_of(release.artifact->url) : std::string();
    }
    b.emit_state_changed();
}

json state_json(const UpdateCheck& c) {
    return json{{"available", c.available},
                {"downloaded", c.download.has_value()},
                {"version", answer::optional_text_value(c.version)}};
}

void cache_put(RealBackend& b, std::string_view member, json value) {
    const auto file = b.config().data_dir / "update-check.json";
    std::lock_guard lock(g_cache_mutex);
    json record = json::object();
    // A record that cannot be read, is refused (too deep included) or is not
    // an object starts over, so a bad file is replaced and never written back.
    if (auto old = strict_json::read_file(file, app_files::kRecordCap, strict_json::kLenient); old && old->is_object())
        record = std::move(*old);
    record[std::string(member)] = std::move(value);
    record["at"] = os::unix_now();
    (void)app_files::write_whole(file, record_io::compact(record));
}

}  // namespace vorlo::update
