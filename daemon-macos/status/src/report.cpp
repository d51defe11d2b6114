/*
 * Builds the status report and writes it as JSON. report() first gathers what can be known without
 * an install, then, given a receipt, the state of the fence and the application side, the evidence
 * and, when verifying, the checks of the placed files. Findings collect as codes in `errors` and
 * `warnings`; for an installed system the verdict comes last and rests on the errors and the
 * evidence, not on the warnings. One template serves both output forms, so they hold the same
 * members.
 */
#include "daemon-macos/status/report.hpp"

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "daemon-macos/claude/desktop_policy.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "daemon-macos/install/retire.hpp"
#include "daemon-macos/proctable/processes.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Evidence has to be stated outright: a missing file, a missing key or a value that is not a
// boolean, such as the number 1, counts as false.
bool member_true(const std::optional<json>& engine, const char* key) {
    if (!engine || !engine->is_object()) return false;
    auto it = engine->find(key);
    return it != engine->end() && it->is_boolean() && it->get<bool>();
}

// An unreadable file and one that does not parse look the same to the caller: the engine is
// written as null and the evidence drawn from it is false.
std::optional<json> read_engine_status(const Sys& sys, const Layout& layout) {
    auto bytes = sys.read(layout.state_dir() / status::kEngineStatusFile);
    if (!bytes) return std::nullopt;
    auto v = strict_json::parse(*bytes, strict_json::kLenient);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The managed-settings fragment: present, as recorded at its write, JSON,
// and still carrying this system's settings.
void check_fragment(const Sys& sys, const Layout& layout, const Receipt& receipt, std::vector<std::string>& errors) {
    auto bytes = sys.read(Layout::fragment());
    if (!bytes) {
        errors.push_back("CODE_MANAGED_POLICY_MISSING");
        return;
    }
    auto record = sys.read_string(managed::hash_record(layout));
    const std::string recorded = record ? std::string(text::trim_unicode(*record)) : std::string();
    // A missing record counts as a mismatch too. The checks go on after it, so one edit can bring
    // both this code and the one from verify().
    if (recorded != sys::sha256_hex(*bytes)) errors.push_back("CODE_MANAGED_CONCURRENT_MODIFICATION");
    auto parsed = strict_json::parse(*bytes, strict_json::kLenient);
    if (!parsed) {
        errors.push_back("CODE_MANAGED_FILE_UNSAFE");
        return;
    }
    const json fragment = std::move(*parsed);
    // Checked against the API base the install used, so a custom one is not
    // taken for tampering.
    // With isolation off the engine's proxy is rightly left out.
    const ManagedValues values{layout.libexec_dir(), managed::recorded_api_base(sys, layout), receipt.port,
                               !fence::read_fence(sys, layout).enabled};
    if (auto ok = managed::verify(fragment, values); !ok) errors.push_back(ok.error().code);
}

// A changed Desktop policy is worth a look but no failure: the user's
// administrator may manage the app's other settings.
bool desktop_policy_changed(const Sys& sys, const Layout& layout) {
    auto policy = sys.read(Layout::desktop_policy());
    auto record = sys.read_string(desktop::policy_hash_record(layout));
    // With either file missing there is nothing to compare, so a removed policy is not reported as
    // changed.
    if (!policy || !record) return false;
    return std::string(text::trim_unicode(*record)) != sys::sha256_hex(*policy);
}

template <class J>
J build(const StatusReport& r) {
    using record_io::value_of;
    // The wire records write themselves; their compact text keeps field order.
    auto record = [](const auto& rec) -> J {
        // The plain value may come from to_value(), but the ordered form has to go through the
        // text, since a plain json object has already sorted its keys.
        if constexpr (std::is_same_v<J, json>)
            return rec.to_value();
        else
            return J::parse(rec.to_text());
    };
    J unfenced = J::array();
    for (const auto& p : r.unfenced) unfenced.push_back(record(p));
    J o = J::object();
    o["status"] = r.status;
    o["id"] = r.id;
    o["port"] = value_of<J>(r.port);
    o["group"] = r.group;
    o["gid"] = value_of<J>(r.gid);
    o["isolation"] = r.isolation;
    o["app_protection"] = r.app_protection;
    o["evidence"] = record(r.evidence);
    o["unfenced"] = std::move(unfenced);
    // The engine value was stored as plain json, so its own keys come out sorted even in the
    // ordered text.
    o["engine"] = r.engine ? J(*r.engine) : J(nullptr);
    o["v5_residue"] = value_of<J>(r.v5_residue);
    o["warnings"] = value_of<J>(r.warnings);
    o["errors"] = value_of<J>(r.errors);
    return o;
}

}  // namespace

std::string StatusReport::to_text() const { return record_io::compact(build<ordered_json>(*this)); }
json StatusReport::to_value() const { return build<json>(*this); }

namespace status {

StatusReport report(Sys& sys, const Layout& layout, bool verify, std::uint64_t now) {
    StatusReport r;
    r.id = layout.id();
    r.group = layout::group_name(layout.id());
    // Taken from the system and not from the receipt, because the process scan below also runs
    // when there is no receipt.
    const auto gid_now = group::gid_of(sys, r.group);
    const auto receipt = read_receipt(sys, layout);
    r.v5_residue = retire::find_v5_devices(sys, layout);
    r.unfenced = unfenced(sys, layout, gid_now, now);
    // One unfenced process is enough to make this false, which keeps the verdict from being PASS.
    r.evidence.all_pids_identified = r.unfenced.empty();
    if (!r.v5_residue.empty()) r.warnings.push_back("V5_INSTALL_PRESENT");
    if (!r.unfenced.empty()) r.warnings.push_back("CLAUDE_UNFENCED");

    // Returning here keeps the verdict at the end from replacing NOT_INSTALLED. The warnings and
    // the unfenced processes found so far stay in the report.
    if (!receipt) {
        r.status = "NOT_INSTALLED";
        r.gid = gid_now;
        r.isolation = "NOT_INSTALLED";
        r.app_protection = "NOT_INSTALLED";
        return r;
    }
    r.port = receipt->port;
    r.gid = receipt->gid;

    IsolationState iso = isolation_state(sys, layout, *receipt);
    r.isolation = iso.state;
    // Each fence issue counts as an error, so a single one, such as "PF_CONF_BLOCK_MISSING", makes
    // the verdict FAIL.
    r.errors = std::move(iso.issues);
    r.app_protection = app_protection_state(sys, layout, receipt->gid);
    if (r.app_protection == "PENDING_MARK") r.warnings.push_back("PENDING_MARK");
    // Claude Code then reads the profile instead of the fragment.
    if (managed::overriding_profile(sys)) r.warnings.emplace_back(managed::kProfileOverrides);

    r.engine = read_engine_status(sys, layout);
    // A fence that is switched off has the state DISABLED and brings no issues, so without other
    // errors the verdict is PARTIAL, not FAIL.
    r.evidence.rules_present = r.isolation == "ACTIVE";
    r.evidence.broker_healthy = member_true(r.engine, "broker_healthy");
    r.evidence.probe_v4_ok = member_true(r.engine, "probe_v4_ok");
    r.evidence.probe_v6_ok_or_disabled = member_true(r.engine, "probe_v6_ok_or_disabled");

    if (verify) {
        if (auto ok = helpers::helpers_ok(sys, layout, receipt->gid, receipt->helpers); !ok)
            r.errors.push_back(ok.error().code);
        check_fragment(sys, layout, *receipt, r.errors);
        auto plist = sys.read_string(Layout::daemon_plist());
        // Compared byte for byte with a freshly made text; a missing file gives the same code as
        // an edited one.
        if (!plist || *plist != launchd::plist_text(layout)) r.errors.push_back("DAEMON_PLIST_CHANGED");
        if (desktop_policy_changed(sys, layout)) r.warnings.push_back("DESKTOP_POLICY_CHANGED");
    }

    // std::unique drops only equal neighbours, so the sort has to come first: B, A, B becomes A,
    // B, B and then A, B. Codes added after this point would be neither sorted nor merged.
    std::stable_sort(r.errors.begin(), r.errors.end());
    r.errors.erase(std::unique(r.errors.begin(), r.errors.end()), r.errors.end());

    const Evidence& e = r.evidence;
    // Errors are asked first, so one of them outweighs complete evidence. Without errors, a single
    // missing piece, such as `probe_v4_ok` being false, gives PARTIAL.
    if (!r.errors.empty())
        r.status = "FAIL";
    else if (e.rules_present && e.broker_healthy && e.probe_v4_ok && e.probe_v6_ok_or_disabled && e.all_pids_identified)
        r.status = "PASS";
    else
        r.status = "PARTIAL";
    return r;
}

}  // namespace status
}  // namespace vorlo
