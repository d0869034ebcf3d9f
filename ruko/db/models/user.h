// ruko.db.models.user: the user record.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::user {
void publish(py::module_ m);
}
