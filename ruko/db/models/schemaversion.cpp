#include "ruko/db/models/schemaversion.h"

namespace ruko::db::models::schemaversion {
namespace sp = ruko::support;

void publish(py::module_ m) {
    m.attr("__doc__") = "Define the database schema version";
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "SchemaVersion");
    c.method("__repr__", {}, [](const sp::Args &a) {
        return py::str("<RUKO:Schema version {}>").format(a["self"].attr("version"));
    });
    base::declare(m, {"SchemaVersion", "schema_version", {{.name = "version", .type = "Integer", .primary_key = true}}},
                  c.ns);
}
}  // namespace ruko::db::models::schemaversion
