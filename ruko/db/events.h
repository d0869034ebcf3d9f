// ruko.db.events: the named events and their dispatcher.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::events {
void publish(py::module_ m);
}
