// ruko.db.models.snapshot: the snapshot record.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::snapshot {
void publish(py::module_ m);
}
