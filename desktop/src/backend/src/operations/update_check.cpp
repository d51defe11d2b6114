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
    out.available = true;
    out.version = verified->doc.version;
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

}  // namespace

UpdateCheck refused(std::string reason) { return failed("REFUSED:" + std::move(reason)); }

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
    if (r.available && r.manifest)
        if (auto why = refused_reason(b, *r.manifest)) r = refused(std::move(*why));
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
