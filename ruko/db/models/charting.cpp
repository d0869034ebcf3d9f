/*
 * Declares two records about datasets: one marks that a chart summary was submitted, the other
 * holds the statistics of a single feature. Both refer to a dataset by its `hash` instead of its
 * integer id.
 */
#include "ruko/db/models/charting.h"

namespace ruko::db::models::charting {
namespace sp = ruko::support;
using base::Column;
using base::Default;

void publish(py::module_ m) {
    // `created` uses the local clock here and in the profile below, whereas other records use UTC.
    // On a host at UTC+2 the same moment is stored two hours later than in a UTC column, so
    // convert before comparing.
    base::declare(m, {"ChartSubmission", "chartsubmission",
                      {
                          {.name = "id", .type = "Integer", .primary_key = true},
                          {.name = "hash", .type = "String"},
                          {.name = "created", .type = "TIMESTAMP", .default_value = Default::local_now},
                          {.name = "summary", .type = "JSON"},
                      },
                      {},
                      "Record whether chart summary data has been submitted for a given dataset"});
    // `Data.feature_profiles` finds its join through the key on `hash`, so the key must stay
    // declared even where the DDL omits it. Data rows with an equal hash see the same profiles.
    base::declare(m, {"DataFeatureProfile", "datafeatureprofile",
                      {
                          {.name = "id", .type = "Integer", .primary_key = true},
                          // data.hash is not unique, which PostgreSQL requires of a referenced column.
                          {.name = "hash", .type = "String", .foreign_key = "data.hash", .foreign_key_ddl_everywhere = false},
                          {.name = "created", .type = "TIMESTAMP", .default_value = Default::local_now},
                          {.name = "feature", .type = "String"},
                          {.name = "condition", .type = "String"},
                          {.name = "type", .type = "Integer"},
                          {.name = "distinct_values", .type = "Integer"},
                          {.name = "maximum_value", .type = "Float"},
                          {.name = "minimum_value", .type = "Float"},
                          {.name = "num_missing_values", .type = "Integer", .default_value = Default::zero},
                          {.name = "percentage_missing_values", .type = "Float", .default_value = Default::zero_float},
                      },
                      {},
                      "Record data profile for a feature in a dataset"});
}
}  // namespace ruko::db::models::charting
