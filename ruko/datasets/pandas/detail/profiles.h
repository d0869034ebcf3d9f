// The data profiles of a table-backed dataset: one feature's profile (extremes, distinct and
// missing values) and the profile of every column, per group of a column's values when asked.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::pandas::profiles {

// BasePandasDatasetMixin.get_feature_profile: the profile of the values `feature_vals` of
// `afeature`, of feature type `atype`, under `condition`.
py::object feature_profile(py::object self, py::object afeature, py::object feature_vals, py::object atype, py::object condition);

// BasePandasDatasetMixin.generate_data_profile: the profile of every column of the dataset, per
// value of the column `group_by` when it is not None.
py::object data_profile(py::object self, py::object group_by);

}  // namespace ruko::datasets::pandas::profiles
