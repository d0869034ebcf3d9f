// ruko.db.migrate: schema creation, the installation id and the numbered SQL migration scripts.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::migrate {
void publish(py::module_ m);
}
