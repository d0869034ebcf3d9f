// ruko.db.models: the record package; publishes every record class and the session functions.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::models {
void publish(py::module_ m);
// A published record class of the package (Project, Issue, ...), looked up once per process.
inline py::object record(const char *name) { return support::cached_attr("ruko.db.models", name); }
}
