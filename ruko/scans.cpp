// ruko.scans: immutable records of the scans stored for a snapshot, rebuilt from the rows that
// the scan handlers wrote. Field names are the stored rows' column names.
#include "ruko/scans.h"

namespace ruko::scans {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.scans";

// A record of `record_type` whose fields come from the attributes of `record` of the same
// names, except those given in `extra`.
py::object populate(py::object record_type, py::object record, py::dict extra) {
    py::dict values;
    for (py::handle field : sp::cached_attr("dataclasses", "fields")(record_type)) {
        py::object name = field.attr("name");
        if (!extra.contains(name)) values[name] = py::getattr(record, name);
    }
    for (auto item : extra) values[item.first] = item.second;
    return record_type(**values);
}

py::object record_list(const char *type_name, py::object rows) {
    py::object type = sp::cached_attr(kModule, type_name);
    py::list records;
    for (py::handle row : rows) records.append(populate(type, py::reinterpret_borrow<py::object>(row), py::dict()));
    return records;
}

void frozen_record(py::module_ m, const char *name, std::vector<sp::Field> fields, py::dict ns = py::dict()) {
    sp::RecordSpec spec;
    spec.name = name;
    spec.frozen = true;
    spec.fields = std::move(fields);
    spec.namespace_ = ns;
    sp::make_record(m, spec);
}

}  // namespace

void publish(py::module_ m) {
    m.attr("__doc__") = "Objects to represent scan results to the end user";
    py::object text = sp::builtin("str"), real = sp::builtin("float");
    py::object datetime = sp::cached_attr("datetime", "datetime");

    frozen_record(m, "Segment",
                  {{"name", text}, {"business_rule", text}, {"volume", real}, {"volume_percent_total", real},
                   {"metric_tag", text}});
    frozen_record(m, "Issue",
                  {{"issue", text}, {"feature", text}, {"metric", text}, {"metric_value", real}, {"measure", text},
                   {"measure_value", real}, {"lower_threshold", real}, {"upper_threshold", real}, {"value", text},
                   {"record", text}});
    frozen_record(m, "Aggregate",
                  {{"issue_name", text}, {"feature_count", real}, {"segment_count", real},
                   {"issues_tested_count", real}, {"issues_found_count", real}, {"metric", text}, {"measure", text},
                   {"lower_threshold", real}, {"upper_threshold", real}});

    sp::def(m,
            {"populate_record", kModule, "", "",
             sp::signature({{"record_type"}, {"record"}, {"extra_properties", sp::no_default(), sp::Kind::var_keyword}})},
            [](const sp::Args &a) { return populate(a["record_type"], a["record"], a["extra_properties"]); });

    sp::FunctionSpec spec{"from_record", kModule, "Scan.from_record", "", sp::signature({{"cls"}, {"scan_record"}})};
    py::object from_record = sp::make_function(spec, [](const sp::Args &a) {
        py::object row = a["scan_record"];
        py::dict extra;
        extra["type"] = row.attr("type").attr("name");
        extra["segments"] = record_list("Segment", row.attr("segments"));
        extra["issues"] = record_list("Issue", row.attr("issues"));
        extra["aggregates"] = record_list("Aggregate", row.attr("issuesaggregate"));
        return populate(a["cls"], row, extra);
    });
    py::dict ns;
    ns["from_record"] = sp::builtin("classmethod")(from_record);
    py::object list_type = sp::typing("List");
    frozen_record(m, "Scan",
                  {{"id", text}, {"name", text}, {"created", datetime}, {"modified", datetime},
                   {"start_time", datetime}, {"end_time", datetime},
                   {"status", py::none()}, {"log", text},
                   {"meta", sp::typing("Dict")[py::make_tuple(sp::typing("Any"), sp::typing("Any"))]},
                   {"type", text}, {"segments", list_type[m.attr("Segment")]}, {"issues", list_type[m.attr("Issue")]},
                   {"aggregates", list_type[m.attr("Aggregate")]}},
                  ns);
}

}  // namespace ruko::scans
