// ruko.datasets.backend: the storage technology behind a dataset.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::backend {
void publish(py::module_ m);
py::object data_backend_enum();
}  // namespace ruko::datasets::backend
