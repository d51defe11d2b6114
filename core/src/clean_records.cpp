// JSON forms of the plan's records, as the cleanup journal stores them.
#include "base/fail.hpp"
#include "core/clean_plan.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
using record_io::value_of;

// Converts the scan settings, roots, targets and platform items to JSON objects and back, so that
// a journal can be resumed with the plan it was started with. Each to_value writes the keys its
// from_value requires, so a key has to be renamed in both. Reading stops at the first failure and
// returns that error in place of a partly filled record.
ordered_json ScanSpec::to_value() const {
    ordered_json o = ordered_json::object();
    o["platform"] = value_of<ordered_json>(platform);
    o["mode"] = value_of<ordered_json>(mode);
    o["include_project_dirs"] = include_project_dirs;
    o["project_roots"] = value_of<ordered_json>(project_roots);
    return o;
}

Result<ScanSpec> ScanSpec::from_value(const json& v) {
    ScanSpec s;
    VORLO_TRY(record_io::Fields()
                  .required("platform", s.platform)
                  .required("mode", s.mode)
                  .required("include_project_dirs", s.include_project_dirs)
                  .required("project_roots", s.project_roots)
                  .read(v));
    return s;
}

ordered_json Roots::to_value() const {
    ordered_json o = ordered_json::object();
    o["root"] = root.native();
    o["home_rel"] = home_rel;
    return o;
}

Result<Roots> Roots::from_value(const json& v) {
    // The root is stored as text, so it is read into a string and turned into a path only after
    // both fields have been read.
    std::string root;
    Roots out;
    VORLO_TRY(record_io::Fields().required("root", root).required("home_rel", out.home_rel).read(v));
    out.root = root;
    return out;
}

ordered_json Target::to_value() const {
    // Journal and manifest both use this form for their targets, so a change here alters both
    // files.
    ordered_json o = ordered_json::object();
    o["path"] = path;
    o["rule"] = rule;
    return o;
}

Result<Target> Target::from_value(const json& v) {
    Target t;
    VORLO_TRY(record_io::Fields().required("path", t.path).required("rule", t.rule).read(v));
    return t;
}

ordered_json PlatformItem::to_value() const {
    ordered_json o = ordered_json::object();
    // All three are copies of text from a rule row: rule is its id, what its path, and note its
    // description.
    o["rule"] = rule;
    o["what"] = what;
    o["note"] = note;
    return o;
}

Result<PlatformItem> PlatformItem::from_value(const json& v) {
    PlatformItem p;
    VORLO_TRY(record_io::Fields().required("rule", p.rule).required("what", p.what).required("note", p.note).read(v));
    return p;
}

}  // namespace vorlo
