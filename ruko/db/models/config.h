// ruko.db.models.config: persistent key/value settings.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::config {
void publish(py::module_ m);
}
