// ruko.db.models: the record package; publishes every record class and the session functions.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::models {
void publish(py::module_ m);
}
