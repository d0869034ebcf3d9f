// ruko.saas.serialize: a stored record and every row reachable from it as one nested map.
#pragma once
#include "ruko/support/support.h"

namespace ruko::saas::serialize {
void publish(py::module_ m);
}
