// ruko.db.models.project: the project record.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::project {
void publish(py::module_ m);
}
