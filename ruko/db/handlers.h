// ruko.db.handlers: the event handlers that turn projects, snapshots, datasets and scans into rows.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::handlers {
void publish(py::module_ m);
// Runs `body` on the thread's database session. When it fails (a failed flush or commit among
// others) the session is rolled back before the error passes on, so the thread's next database
// use starts from a clean session instead of a pending rollback.
py::object storing(const std::function<void(py::object)> &body);
}
