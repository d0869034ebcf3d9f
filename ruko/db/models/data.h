// ruko.db.models.data: dataset and dataset configuration records.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::data {
void publish(py::module_ m);
}
