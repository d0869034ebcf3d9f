/*
 * Declares a sample record with an integer key, a name and two timestamps, which adds its table to
 * the metadata shared through Base.
 */
#include "ruko/db/models/__template__.h"

namespace ruko::db::models::template_record {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    m.attr("__doc__") = "Blank Template for new models\n\nName a new record class \"Model\" rather than \"ModelRecord\".";
    // `modified` has an update hook but no insert default, so it stays null until the row is first
    // updated.
    base::declare(m, {"Template", "template",
                      {
                          {.name = "id", .type = "Integer", .primary_key = true},
                          {.name = "name", .type = "String"},
                          {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                          {.name = "modified", .type = "TIMESTAMP", .updated_at = true},
                      }});
}
}  // namespace ruko::db::models::template_record
