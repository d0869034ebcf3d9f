// ruko.db.models.scan: scan, scan kind and configuration records and the finding records of a scan.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::scan {
void publish(py::module_ m);
}
