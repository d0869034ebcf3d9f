// ruko.db.handlers: the event handlers that turn projects, snapshots, datasets and scans into rows.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::handlers {
void publish(py::module_ m);
// Runs `body` on the thread's database session. When it fails (a failed flush or commit among
// others) the session is rolled back before the error passes on, so the thread's next database
// use starts from a clean session instead of a pending rollback. A write refused because another
// connection held SQLite's write lock past the wait for it is raised again as the same
// SQLAlchemy error class, saying that `what` (the scan, the project, ...) could not be recorded,
// naming the database and how long the wait was, with the refusal as its cause.
py::object storing(const char *what, const std::function<void(py::object)> &body);
// A value as a Float column of a record stores it: a date-time as nanoseconds since 1970-01-01
// (UTC for a zoned one), a time span as nanoseconds, a missing date or value and a text as NaN,
// a numpy number as a float; None and anything else as it is.
py::object float_cell(py::handle value);
}
