// ruko.saas.fetch: one entry of a dashboard list reply.
#pragma once
#include "ruko/support/support.h"

namespace ruko::saas::fetch {
void publish(py::module_ m);
}
