/*
 * Stores settings as key/value rows and gives the Config class methods to read and write them. The
 * methods and key constants are collected in a class builder first, and its namespace is then
 * handed to `declare`, which makes the mapped class. Reading leaves the transaction to the caller,
 * while `set` commits on the caller's session.
 */
#include "ruko/db/models/config.h"

namespace ruko::db::models::config {
namespace sp = ruko::support;

void publish(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "Config");
    c.ns["CURRENT_PROJECT"] = "current-project";
    c.ns["UUID"] = "uuid";
    c.ns["TELEMETRY_ENABLED"] = "telemetry-enabled";
    py::object session_type = sp::cached_attr("sqlalchemy.orm", "Session");
    py::object text = sp::builtin("str");
    py::object optional_text = sp::typing("Optional")[text];
    using sp::Kind;
    using sp::no_default;

    sp::FunctionSpec str_spec = c.spec("__str__");
    str_spec.signature = sp::signature({{"self"}}, text);
    c.ns["__str__"] = sp::make_function(str_spec, [](const sp::Args &a) {
        py::object self = a["self"];
        py::object format = sp::builtin("format");
        return py::str("<RUKO:Config {}={}>").format(format(self.attr("key")), format(self.attr("value")));
    });
    c.class_method("get_current_project_id", {{"session"}}, [](const sp::Args &a) -> py::object {
        py::object cls = a["cls"];
        try {
            py::object query = a["session"].attr("query")(cls);
            return query.attr("filter")(sp::equals(cls.attr("key"), cls.attr("CURRENT_PROJECT")))
                .attr("one")()
                .attr("value");
        } catch (py::error_already_set &e) {
            // `one` raises when no row matches, and that case alone becomes None; other errors,
            // such as a lost connection, pass on. The key is the primary key, so more than one
            // match cannot occur.
            if (e.matches(sp::cached_attr("sqlalchemy.exc", "NoResultFound"))) return py::none();
            throw;
        }
    }, "Get the current project id");
    c.class_method("get",
                       {{"session", no_default(), Kind::positional_or_keyword, session_type},
                        {"key", no_default(), Kind::positional_or_keyword, text}},
                       [](const sp::Args &a) -> py::object {
                           // A look-up by primary key may be answered from the session without a
                           // query. A missing key and a stored null both give None, so callers
                           // cannot tell them apart.
                           py::object row = a["session"].attr("get")(a["cls"], a["key"]);
                           return row.is_none() ? row : py::object(row.attr("value"));
                       },
                       "Get configuration value\n\n:param session: db session\n:param key: Configuration item to fetch");
    c.class_method("set",
                       {{"session", no_default(), Kind::positional_or_keyword, session_type},
                        {"key", no_default(), Kind::positional_or_keyword, text},
                        {"value", no_default(), Kind::positional_or_keyword, optional_text}},
                       [](const sp::Args &a) -> py::object {
                           py::object session = a["session"], cls = a["cls"];
                           // The flush or commit inside may fail, and the wrapper then rolls back
                           // a broken transaction before the error reaches the caller.
                           return base::rolling_back(session, [&]() -> py::object {
                               py::object row = session.attr("get")(cls, a["key"]);
                               if (row.is_none()) {
                                   session.attr("add")(cls(py::arg("key") = a["key"], py::arg("value") = a["value"]));
                               } else {
                                   row.attr("value") = a["value"];
                               }
                               // This commits everything pending on the session, not just the
                               // setting, so do not call `set` in the middle of work that may
                               // still have to be undone.
                               session.attr("commit")();
                               return py::none();
                           });
                       },
                       "Set a configuration value and commit");
    // This comes last because `c.ns` must already hold the methods and constants when the class is
    // made. The JSON column stores an assigned None as a JSON null, which reads back as None.
    base::declare(m,
                  {"Config", "config",
                   {
                       {.name = "key", .type = "String", .primary_key = true},
                       {.name = "value", .type = "JSON"},
                   },
                   {},
                   "Persistent user configuration lives in this database"},
                  c.ns);
}
}  // namespace ruko::db::models::config
