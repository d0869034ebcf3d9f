/*
 * Declares the record of a user's model, with a generated short text id and a UTC creation time.
 * It has no foreign keys or relations, so nothing in the table ties a model to a project.
 */
#include "ruko/db/models/model.h"

namespace ruko::db::models::model {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    m.attr("__doc__") = "Model record representing a users model";
    base::declare(m, {"Model", "model",
                      {
                          {.name = "id", .type = "String", .primary_key = true, .default_value = Default::short_id},
                          {.name = "architecture", .type = "String"},
                          {.name = "label", .type = "String"},
                          {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                      }});
}
}  // namespace ruko::db::models::model
