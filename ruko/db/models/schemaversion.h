// ruko.db.models.schemaversion: the schema number of older databases.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::schemaversion {
void publish(py::module_ m);
}
