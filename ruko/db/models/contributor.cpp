/*
 * Declares the record that links one user to one project, with a flag for read-only access.
 */
#include "ruko/db/models/contributor.h"

namespace ruko::db::models::contributor {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    m.attr("__doc__") = "Contributor ???";
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "Contributor");
    // Returns the names of fields, not their values. The related `user` and `project` objects are
    // left out, and their ids stand in for them.
    c.method("__json__", {}, [](const sp::Args &) {
        return py::make_tuple("id", "user_id", "project_id", "read_only");
    });
    // The backrefs add lists of Contributor rows to the other side: `project.contributors`, and on
    // a user the attribute `users`, which despite its name holds these link rows and not User
    // objects.
    base::declare(m,
                  {"Contributor", "contributor",
                   {
                       {.name = "id", .type = "Integer", .primary_key = true, .index = true},
                       {.name = "user_id", .type = "Integer", .foreign_key = "users.id"},
                       {.name = "project_id", .type = "String", .foreign_key = "project.id"},
                       {.name = "read_only", .type = "Boolean", .default_value = Default::false_},
                   },
                   {
                       {.name = "user", .target = "User", .foreign_keys = {"user_id"}, .backref = "users"},
                       {.name = "project", .target = "Project", .foreign_keys = {"project_id"}, .backref = "contributors"},
                   }},
                  c.ns);
}
}  // namespace ruko::db::models::contributor
