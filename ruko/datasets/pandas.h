// ruko.datasets.pandas: the package of the table-backed datasets; publishes the two datasets.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::pandas {
void publish(py::module_ m);
}  // namespace ruko::datasets::pandas
