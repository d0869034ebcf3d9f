// ruko.datasets.builders: the package of the dataset builders; publishes both builder classes.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::builders {
void publish(py::module_ m);
}  // namespace ruko::datasets::builders
