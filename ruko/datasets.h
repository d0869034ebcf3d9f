// ruko.datasets: the public face of the dataset model.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets {
// Publish after the dataset modules and, once they exist, the builders.
void publish(py::module_ m);
}  // namespace ruko::datasets
