// ruko.datasets.simple_dataset: the kind of dataset with features, a target and predictions.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::simple_dataset {
void publish(py::module_ m);
py::object simple_dataset_class();
}  // namespace ruko::datasets::simple_dataset
