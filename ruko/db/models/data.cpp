/*
 * Declares the dataset record and its configuration record, linked one to one. The two name each
 * other through `back_populates`, so setting one side updates the other in memory.
 */
#include "ruko/db/models/data.h"

#include "ruko/db/serializer.h"

namespace ruko::db::models::data {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    // `data_id` is handled as text although it names an integer key: the dataset with id 7 is
    // referred to as "7".
    py::object config = base::declare(
        m, {"DataConfig", "dataconfig",
            {
                {.name = "id", .type = "String", .primary_key = true, .default_value = Default::short_id},
                // Text naming the integer data.id; PostgreSQL refuses such a declared key.
                {.name = "data_id", .type = "KeyText", .foreign_key = "data.id", .foreign_key_ddl_everywhere = false},
                {.name = "config_details", .type = "JSON"},
            },
            {{.name = "data", .target = "Data", .back_populates = "config"}}});
    // The stored configuration never holds a secret in clear.
    base::on_set(config, "config_details", [](py::object value) { return serializer::mask_secrets(value); });

    py::dict ns;
    // A plain class attribute, not a column: every row starts with None, and a value set on an
    // instance is not saved.
    ns["summary"] = py::none();
    // The foreign key sits on DataConfig, which would make `config` a list; `uselist` off gives a
    // single object or None.
    base::declare(m,
                  {"Data", "data",
                   {
                       {.name = "id", .type = "Integer", .primary_key = true, .autoincrement = true},
                       {.name = "name", .type = "String"},
                       {.name = "hash", .type = "String"},
                   },
                   {
                       {.name = "feature_profiles", .target = "DataFeatureProfile", .backref = "data"},
                       {.name = "config", .target = "DataConfig", .back_populates = "data", .uselist = false},
                   }},
                  ns);
}
}  // namespace ruko::db::models::data
