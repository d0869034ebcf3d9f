#include "ruko/db/models/snapshot.h"

namespace ruko::db::models::snapshot {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "Snapshot");
    c.method("__json__", {}, [](const sp::Args &) {
        py::list fields;
        for (const char *name : {"id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id", "data_id",
                                 "comparison_data_id", "stage", "status", "significant_features", "meta"})
            fields.append(name);
        return fields;
    }, "Fields which are serialised to JSON");
    base::declare(m,
                  {"Snapshot", "snapshot",
                   {
                       {.name = "id", .type = "String", .primary_key = true, .default_value = Default::short_id},
                       {.name = "pipeline_id", .type = "String"},
                       {.name = "run_id", .type = "String"},
                       {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                       {.name = "name", .type = "String"},
                       {.name = "project_id", .type = "String", .foreign_key = "project.id"},
                       {.name = "model_id", .type = "String", .foreign_key = "model.id"},
                       {.name = "data_id", .type = "Integer", .foreign_key = "data.id"},
                       {.name = "comparison_data_id", .type = "Integer", .foreign_key = "data.id"},
                       {.name = "stage", .type = "Enum", .enum_class = sp::cached_attr("ruko.snapshot_stage", "SnapshotStage")},
                       {.name = "status", .type = "Enum", .enum_class = sp::cached_attr("ruko.snapshot_stage", "SnapshotStatus")},
                       {.name = "significant_features", .type = "String"},
                       {.name = "meta", .type = "JSON"},
                   },
                   {
                       {.name = "project", .target = "Project", .foreign_keys = {"project_id"}, .back_populates = "snapshots"},
                       {.name = "scans", .target = "Scan", .back_populates = "snapshot", .order_by = "Scan.created"},
                       {.name = "model", .target = "Model", .foreign_keys = {"model_id"}},
                       {.name = "data", .target = "Data", .foreign_keys = {"data_id"}},
                       {.name = "comparison_data", .target = "Data", .foreign_keys = {"comparison_data_id"}},
                   }},
                  c.ns);
}
}  // namespace ruko::db::models::snapshot
