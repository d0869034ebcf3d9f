// ruko.db.handlers: the event handlers that turn projects, snapshots, datasets and scans into rows.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::handlers {
void publish(py::module_ m);
}
