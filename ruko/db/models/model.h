// ruko.db.models.model: the model record.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::model {
void publish(py::module_ m);
}
