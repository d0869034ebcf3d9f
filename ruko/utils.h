// ruko.utils: column-role guessing, row splitting, feature-role lists, guarded correlations,
// object files, biased-group ranking, the package data folders and the sample data.
#pragma once
#include <array>

#include "ruko/support/support.h"

namespace ruko::utils {
void publish(py::module_ m);
// The training, validation and testing row positions that split_dataset gives for `n` rows, as
// integer arrays.
std::array<py::object, 3> split_positions(py::ssize_t n, py::object splits, py::object seed);
// What split_dataset returns for a table of `n` rows: the three position lists as tuples.
py::tuple split_dataset_tuples(py::ssize_t n, py::object splits, py::object seed);
// Whether `f` is this module's own split_dataset (a replacement is called as given).
bool is_own_split_dataset(py::handle f);
}
