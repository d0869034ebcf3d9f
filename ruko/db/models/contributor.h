// ruko.db.models.contributor: a user's share in a project.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::contributor {
void publish(py::module_ m);
}
