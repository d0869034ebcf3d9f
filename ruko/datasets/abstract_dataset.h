// ruko.datasets.abstract_dataset: the dataset interface every analysis reads through, the
// segment selector and the prediction-cache interface.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::abstract_dataset {
void publish(py::module_ m);

// The published classes, for implementations written in C++.
py::object abstract_dataset_class();
py::object prediction_cache_class();
py::object dataset_segment_enum();
// A member of DatasetSegment (ALL, TRAINING, ...), the enumeration looked up once per process.
inline py::object segment(const char *member) {
    return support::cached_attr("ruko.datasets.abstract_dataset", "DatasetSegment").attr(member);
}
// The type variables the interface is generic over: a table and one of its columns.
py::object type_var_t();
py::object type_var_s();
}  // namespace ruko::datasets::abstract_dataset
