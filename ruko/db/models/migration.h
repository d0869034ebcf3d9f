// ruko.db.models.migration: applied migration scripts.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::migration {
void publish(py::module_ m);
}
