// ruko.algorithms: the package that gathers the segment-tree classes of its modules.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms {
void publish(py::module_ m);
}
