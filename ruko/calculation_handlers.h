// ruko.calculation_handlers: per-data-type calculation handlers and histogram binners that
// users register to replace a built-in computation, and the default two-sample binning.
#pragma once
#include "ruko/support/support.h"

namespace ruko::calculation_handlers {
void publish(py::module_ m);

// The handler registered under `calculation_name` for exactly `atype`, else None. Like the
// module function, a name never asked for before is left with an empty inner map.
py::object get_calculation_handler(py::handle calculation_name, py::handle atype);
// The binner registered for exactly `atype`, else the default binning function.
py::object get_histogram_calculator(py::handle atype);
// The default binning of two samples (see `default_histogram_handler`).
py::tuple default_histogram(py::object expected, py::object actual, py::object number_of_bins, py::object bucket_type,
                            py::object is_categorical, py::object breakpoints);
// The in-place linear rescaling of `input` onto [min, max] (see `scale_range`).
py::object scale_range(py::object input, py::object min, py::object max);
}  // namespace ruko::calculation_handlers
