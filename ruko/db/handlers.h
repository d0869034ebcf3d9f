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
// When the body returns, the transaction its reads after its commit opened (the announcement's
// among them) is ended too, so the thread holds no connection (session::release).
py::object storing(const char *what, const std::function<void(py::object)> &body);
// Completes the row of a scan whose operation raised `error` (none for an error that is not a
// Python exception) after its start event: status FAILED and the end time, without findings,
// committed and announced with DB_RECORD_CREATED. A row that is no longer started (the finish
// handler stored it) stays as it is, and so does one whose rows SQLite refused for another
// connection's write lock. Never raises: an error of its own is logged and dropped, so the
// scan's error is the one its caller gets.
void record_failed_scan(py::object scan_record, py::handle error);
// A value as a Float column of a record stores it: a date-time as nanoseconds since 1970-01-01
// (UTC for a zoned one), a time span as nanoseconds, a missing date or value and a text as NaN,
// a numpy number as a float; None and anything else as it is.
py::object float_cell(py::handle value);
}
