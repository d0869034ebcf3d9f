/*
 * Gathers the record classes and session functions of the submodules into one package namespace,
 * so that callers can import them from the package itself. `publish` reads each submodule as an
 * attribute of `m`, so those submodules must be reachable there before it runs. The blank template
 * is registered apart from the rest and is not among the collected names.
 */
#include "ruko/db/models.h"

#include "ruko/db/models/__template__.h"

namespace ruko::db::models {
namespace sp = ruko::support;

namespace {
// The published names, each with the module that defines it.
const std::pair<const char *, const char *> kNames[] = {
    {"Base", "base"},
    {"ChartSubmission", "charting"},
    {"DataFeatureProfile", "charting"},
    {"Config", "config"},
    {"Contributor", "contributor"},
    {"Data", "data"},
    {"DataConfig", "data"},
    {"Issue", "scan"},
    {"IssueAggregate", "scan"},
    {"Metric", "scan"},
    {"Migration", "migration"},
    {"Model", "model"},
    {"Project", "project"},
    {"Scan", "scan"},
    {"ScanStatus", "scan"},
    {"ScanConfig", "scan"},
    {"ScanType", "scan"},
    {"SchemaVersion", "schemaversion"},
    {"Segment", "scan"},
    {"Snapshot", "snapshot"},
    {"User", "user"},
    {"get_engine", "session"},
    {"get_session", "session"},
    {"get_session_factory", "session"},
};
}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") =
        "Define database records within the library.\n\n"
        "To tell these models from the matching data objects, code that uses both imports the table\n"
        "objects under names with the suffix `Record` (ProjectRecord, ScanRecord, SnapshotRecord).\n"
        "But the table name is normal.";
    std::vector<std::string> all;
    for (const auto &[name, module] : kNames) {
        // The entry {"Issue", "scan"} amounts to `m.Issue = m.scan.Issue`, so both names refer to
        // the same class object. An entry whose module or name does not exist raises here.
        m.attr(name) = m.attr(module).attr(name);
        all.emplace_back(name);
    }
    sp::set_all(m, all);
    // The blank record declares its table only when a caller imports it by name.
    sp::lazy_submodule(m, "__template__", template_record::publish);
}
}  // namespace ruko::db::models
