/*
 * Declares the project record, which belongs to a user and holds an ordered list of snapshots, and
 * adds a class method that builds a record from a project object. The methods are gathered in a
 * class builder before `declare` makes the class.
 */
#include "ruko/db/models/project.h"

namespace ruko::db::models::project {
namespace sp = ruko::support;
using base::Default;

void publish(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "Project");
    // These are field names, not values. `owner` is a relation, so reading it can load the user
    // row as well.
    c.method("__json__", {}, [](const sp::Args &) {
        py::list fields;
        for (const char *name : {"id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted"})
            fields.append(name);
        return fields;
    });
    c.class_method("to_db", {{"session"}, {"project"}}, [](const sp::Args &a) {
        py::object project = a["project"];
        py::object name = project.attr("name");
        // User is looked up when the method runs, so its module need not be loaded while this one
        // is published.
        py::object owner = sp::cached_attr("ruko.db.models.user", "User").attr("get_current_user")(a["session"]);
        py::object criteria = project.attr("_selection_criteria");
        // No id is passed, so the new row gets its own short id when it is inserted. There is no
        // add or commit here; saving is left to the caller.
        return a["cls"](py::arg("name") = name, py::arg("owner") = owner, py::arg("selection_criteria") = criteria);
    }, "Create a db record from a user project");
    // `order_by` is given as text because Snapshot may not exist yet; it is resolved together with
    // the relation's target.
    base::declare(m,
                  {"Project", "project",
                   {
                       {.name = "id", .type = "String", .primary_key = true, .index = true, .default_value = Default::short_id},
                       {.name = "name", .type = "String"},
                       {.name = "deleted", .type = "Boolean", .default_value = Default::false_},
                       {.name = "owner_id", .type = "Integer", .foreign_key = "users.id"},
                       {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                       {.name = "modified", .type = "TIMESTAMP", .updated_at = true},
                       {.name = "selection_criteria", .type = "String"},
                   },
                   {
                       {.name = "owner", .target = "User", .foreign_keys = {"owner_id"}, .backref = "projects"},
                       {.name = "snapshots", .target = "Snapshot", .back_populates = "project", .order_by = "Snapshot.created"},
                   },
                   "An Ruko Project Record"},
                  c.ns);
}
}  // namespace ruko::db::models::project
