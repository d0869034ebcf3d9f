/*
 * Declares what a scan produces: the scan itself, its type and configuration, the segments it
 * looked at, and its issues, aggregates and metrics. Small helpers build the columns and the link
 * to the scan that these records share. `publish` makes the enums first, because the scan's status
 * column needs ScanStatus, and then declares the records. Result rows point to their scan through
 * `scan_id`, and the scan gets a list of them through a backref.
 */
#include "ruko/db/models/scan.h"

#include "ruko/db/serializer.h"

namespace ruko::db::models::scan {
namespace sp = ruko::support;
using base::Default;

namespace {
// Each pair holds a member name and its category. `publish` derives both the ScanType_ enum and
// SCAN_TYPE_MAP from this table, so a new type needs just one entry here.
const char *const kScanTypes[][2] = {
    {"ACCURACY_METRICS_RCA", "Accuracy"}, {"ACCURACY_METRICS", "Accuracy"},
    {"BIAS_METRICS_RCA", "Bias"},         {"BIAS_METRICS", "Bias"},
    {"BIAS_SOURCES", "Bias"},             {"CONCEPT_DRIFT_METRICS_RCA", "Drift"},
    {"CONCEPT_DRIFT_METRICS", "Drift"},   {"DATA_ISSUES", "Data"},
    {"DRIFT_METRICS_RCA", "Drift"},       {"DRIFT_METRICS", "Drift"},
    {"LEAKAGE_SOURCES", "Leakage"},
};

// Works on its own copy of the name: "BIAS_METRICS_RCA" becomes "BIAS METRICS RCA".
std::string spaced(std::string name) {
    for (char &ch : name)
        if (ch == '_') ch = ' ';
    return name;
}

// This and the helpers below return a description, from which `declare` builds a new Column each
// time. That matters because a SQLAlchemy Column can belong to one table only.
base::Column short_id() { return {.name = "id", .type = "String", .primary_key = true, .default_value = Default::short_id}; }
base::Column scan_id() { return {.name = "scan_id", .type = "String", .foreign_key = "scan.id"}; }
base::Column text(const char *name) { return {.name = name, .type = "String"}; }
base::Column number(const char *name) { return {.name = name, .type = "Float"}; }
// Names no key columns, so SQLAlchemy infers the join from the one foreign key to `scan`; a second
// such key in the same record would make it ambiguous. `backref` becomes an attribute of Scan, so
// it must differ from record to record.
base::Relation scan_list(const char *backref) { return {.name = "scan", .target = "Scan", .backref = backref}; }

void publish_scan(py::module_ m, const std::string &module) {
    sp::ClassBuilder c(module, "Scan");
    c.property("duration", [](py::object self) -> py::object {
        py::object start = self.attr("start_time"), end = self.attr("end_time");
        // A start at 10:00:00 and an end at 10:01:30 give 90.0. A scan still running gives 0, the
        // same as one that took no time, so check `end_time` to tell them apart.
        if (start.is_none() || end.is_none()) return py::int_(0);
        return (end - start).attr("total_seconds")();
    }, "Seconds from start_time to end_time; 0 while either is empty.");
    // SQLAlchemy stores the member names of an Enum column, so the table holds "STARTED", not the
    // value "started"; queries in plain SQL must use that form. `config` is a single object
    // because `uselist` is off.
    base::declare(m,
                  {"Scan", "scan",
                   {
                       short_id(),
                       {.name = "scantype_id", .type = "Integer", .foreign_key = "scantype.id"},
                       text("name"),
                       {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                       {.name = "modified", .type = "TIMESTAMP", .updated_at = true},
                       {.name = "snapshot_id", .type = "String", .foreign_key = "snapshot.id"},
                       {.name = "start_time", .type = "DateTime"},
                       {.name = "end_time", .type = "DateTime"},
                       {.name = "status", .type = "Enum", .enum_class = m.attr("ScanStatus")},
                       text("log"),
                       {.name = "meta", .type = "JSON"},
                   },
                   {
                       {.name = "snapshot", .target = "Snapshot", .back_populates = "scans"},
                       {.name = "type", .target = "ScanType"},
                       {.name = "config", .target = "ScanConfig", .uselist = false},
                   }},
                  c.ns);
}

void publish_segment(py::module_ m, const std::string &module) {
    sp::ClassBuilder c(module, "Segment");
    c.method("__repr__", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return py::str("<Segment {}: {} {} {}>")
            .format(self.attr("id"), self.attr("scan_id"), self.attr("business_rule"), self.attr("volume_percent_total"));
    });
    // A segment can refer to a parent in the same table. `remote_side` marks `id` as the parent's
    // end, which makes `parent` a single object and `children` the list; without it SQLAlchemy
    // would read the link the other way round. A top segment has a null `parent_id`.
    base::declare(m,
                  {"Segment", "segment",
                   {
                       short_id(),
                       scan_id(),
                       text("name"),
                       text("business_rule"),
                       number("volume"),
                       number("volume_percent_total"),
                       {.name = "parent_id", .type = "String", .nullable = true, .foreign_key = "segment.id"},
                       text("metric_tag"),
                   },
                   {
                       {.name = "parent", .target = "Segment", .backref = "children", .remote_side = {"id"}},
                       scan_list("segments"),
                   },
                   "Segments associated with issues"},
                  c.ns);
}
}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "Information and results about a scan";
    const std::string module = m.attr("__name__").cast<std::string>();
    // This must precede `publish_scan`, which reads ScanStatus from the module while it declares
    // the status column.
    sp::make_enum(m, "ScanStatus",
                  {{"STARTED", py::str("started")}, {"COMPLETED", py::str("completed")}, {"FAILED", py::str("failed")}},
                  "Enum", "An indicator of scan state");
    std::vector<std::pair<std::string, py::object>> kinds;
    py::dict categories;
    for (const auto &[name, category] : kScanTypes) {
        kinds.emplace_back(name, py::str(spaced(name)));
        // The key is the spaced text used as the enum value, not the member name: DATA_ISSUES is
        // found under "DATA ISSUES" and gives "Data".
        categories[py::str(spaced(name))] = category;
    }
    sp::make_enum(m, "ScanType_", kinds);
    m.attr("SCAN_TYPE_MAP") = categories;

    publish_scan(m, module);
    py::object scan_config = base::declare(m, {"ScanConfig", "scanconfig",
                                               {short_id(), scan_id(), {.name = "config", .type = "JSON"}}});
    // The stored configuration never holds a secret in clear.
    base::on_set(scan_config, "config", [](py::object value) { return serializer::mask_secrets(value); });
    base::declare(m, {"ScanType", "scantype",
                      {{.name = "id", .type = "Integer", .primary_key = true}, text("name")}});
    publish_segment(m, module);
    // `segment` has no backref, so a segment does not list its issues; finding them takes a query
    // on `segment_id`.
    base::declare(m, {"Issue", "issue",
                      {
                          short_id(), scan_id(),
                          {.name = "segment_id", .type = "String", .foreign_key = "segment.id"},
                          text("issue"), text("feature"), text("metric"), number("metric_value"), text("measure"),
                          number("measure_value"), number("lower_threshold"), number("upper_threshold"), text("value"),
                          text("record"),
                      },
                      {scan_list("issues"), {.name = "segment", .target = "Segment"}},
                      "Issues found during a scan"});
    // The counts are Float columns like the thresholds, so a count of 3 reads back as 3.0. On a
    // scan these rows are found under `issuesaggregate`, apart from the single findings in
    // `issues`.
    base::declare(m, {"IssueAggregate", "issueaggregate",
                      {
                          short_id(), scan_id(), text("issue_name"), number("feature_count"), number("segment_count"),
                          number("issues_tested_count"), number("issues_found_count"), text("metric"), text("measure"),
                          number("lower_threshold"), number("upper_threshold"), {.name = "params", .type = "JSON"},
                      },
                      {scan_list("issuesaggregate")},
                      "Aggregate of same type of issues found during a scan"});
    base::declare(m, {"Metric", "metric",
                      {short_id(), scan_id(), text("name"), number("value"), number("privileged"), number("unprivileged")},
                      {scan_list("metrics")},
                      "Metric Results"});
}
}  // namespace ruko::db::models::scan
