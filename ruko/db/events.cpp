#include "ruko/db/events.h"

namespace ruko::db::events {
namespace sp = ruko::support;

void publish(py::module_ m) {
    py::object events = sp::make_enum(m, "Events",
                                      {
                                          {"PROJECT_CREATED", py::str("project-created")},
                                          {"PROJECT_UPDATED", py::str("project-updated")},
                                          {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
                                          {"DB_RECORD_CREATED", py::str("db-record-created")},
                                          {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE",
                                           py::str("validate-permissions-to-run-pipeline")},
                                          {"SNAPSHOT_CREATED", py::str("snapshot-created")},
                                          {"SCAN_STARTED", py::str("scan-started")},
                                          {"SCAN_FINISHED", py::str("scan-finished")},
                                          {"SUMMARY_CREATED", py::str("summary-created")},
                                          {"DATA_PROFILE_CREATED", py::str("data-profile-created")},
                                          {"DATASET_CREATED", py::str("dataset-created")},
                                          {"_TEST", py::str("test-event")},
                                          {"_TEST2", py::str("test-event-2")},
                                      });
    (void)events;
}
}  // namespace ruko::db::events
