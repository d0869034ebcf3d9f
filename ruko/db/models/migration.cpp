/*
 * Declares the record of applied migrations; the script name is the primary key, so the database
 * refuses to record the same name twice. `date` defaults to the UTC time of the insert.
 */
#include "ruko/db/models/migration.h"

namespace ruko::db::models::migration {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    base::declare(m, {"Migration", "migration",
                      {
                          {.name = "name", .type = "String", .primary_key = true},
                          {.name = "date", .type = "TIMESTAMP", .default_value = Default::utc_now},
                      },
                      {},
                      "Define which migrations have been applied to this database"});
}
}  // namespace ruko::db::models::migration
