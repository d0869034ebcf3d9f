// ruko.datasets.bias_dataset: the kind of dataset that also carries a protected attribute.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::bias_dataset {
void publish(py::module_ m);
py::object bias_dataset_class();
}  // namespace ruko::datasets::bias_dataset
