// The operation report and its JSON form.
#include "daemon-macos/install/op_report.hpp"

#include <nlohmann/json.hpp>

#include "daemon-macos/sys/sys.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

using nlohmann::ordered_json;

// Steps are copied whatever the result, so a failed run still shows how far it got. Port, gid,
// warnings and unfenced processes are filled only on success, error code and detail only on
// failure.
OpReport OpReport::from_result(std::string op, const Sys& sys, std::string id, Result<InstallOutcome, Fail> result) {
    OpReport r;
    r.op = std::move(op);
    r.id = std::move(id);
    r.steps = sys.steps();
    r.dry_run = sys.plans_only();
    if (result) {
        // A dry run that succeeds is "PLAN"; one that fails is still "FAIL", and dry_run tells the
        // two kinds of failure apart.
        r.status = r.dry_run ? "PLAN" : "PASS";
        InstallOutcome out = std::move(result).value();
        r.port = out.port;
        r.gid = out.gid;
        r.warnings = std::move(out.warnings);
        r.unfenced = std::move(out.unfenced);
    } else {
        r.status = "FAIL";
        r.error_code = std::move(result.error().code);
        r.detail = std::move(result.error().text);
    }
    return r;
}

std::string OpReport::serialize() const {
    // An empty optional becomes null rather than a missing key, so a reader finds the same keys
    // after success and failure.
    auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    // Made an array up front, so that no processes gives [] and not null.
    ordered_json procs = ordered_json::array();
    for (const auto& p : unfenced) {
        ordered_json o = ordered_json::object();
        o["pid"] = p.pid;
        o["name"] = p.name;
        o["since"] = p.since;
        procs.push_back(std::move(o));
    }
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    ordered_json v = ordered_json::object();
    v["status"] = status;
    v["op"] = op;
    v["id"] = id;
    v["error_code"] = optional(error_code);
    v["detail"] = optional(detail);
    v["port"] = optional(port);
    v["gid"] = optional(gid);
    v["dry_run"] = dry_run;
    v["steps"] = steps;
    v["warnings"] = warnings;
    v["unfenced"] = std::move(procs);
    v["secrets_printed"] = secrets_printed;
    return record_io::compact(v);
}

}  // namespace vorlo
