// ruko.config: the configuration stack, recorded effective arguments and pipeline identities.
#pragma once
#include "ruko/support/support.h"

namespace ruko::config {
void publish(py::module_ m);
}
