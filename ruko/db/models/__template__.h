// ruko.db.models.__template__: the blank record that new record modules start from.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::template_record {
void publish(py::module_ m);
}
