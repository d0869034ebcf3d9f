// ruko.datasets.pandas.simple_pandas_dataset: the table-backed simple dataset (checksums, history,
// filtering, feature comparison) and its prediction cache. The bias dataset reuses the pieces
// declared here.
#pragma once
#include <array>

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/support.h"

namespace ruko::datasets::pandas::simple_pandas_dataset {
void publish(py::module_ m);

// A SimplePandasDataset constructed from the keyword arguments of its __init__, holding its
// tables as `how` allows (see base_pandas_dataset::Construction).
py::object construct(py::dict kwargs, const base_pandas_dataset::Construction &how);

// Part checksums in insertion order and their sum modulo 2^128.
struct Checksums {
    py::dict parts;
    py::int_ total{0};
    // Adds a table's or series' content hash under `key`; 0 ("0") when not `hashed`.
    void add(const char *key, py::handle part, bool hashed);
    // Adds the three prediction parts of `dataset` when it has predictions.
    void add_predictions(py::handle dataset, bool hashed);
    // The checksum text of the total.
    py::str overall() const;
};

// For the training, validation and testing parts in order: the boolean numpy mask of `condition`
// over the part's combined table when `dataset_segment` chooses the part, else None.
std::array<py::object, 3> filter_masks(py::object self, py::object condition, py::object dataset_segment);
// The name of a filtered dataset: the source's name as text, "|", the condition.
py::str filtered_name(py::object self, py::object condition);
// Whether two columns hold equal values position by position; missing equals missing.
bool same_values(py::handle a, py::handle b);
// The answer of compare_feature for a feature or the target (`other` read through its interface).
bool compare_feature_or_target(py::object self, py::object other, py::object afeature);

// The prediction cache of a dataset, shared by the simple and bias kinds: the bias kind keeps a
// protected column as well.
struct PredictionCacheKind {
    const char *module;
    const char *class_name;
    bool with_protected;
};
void publish_prediction_cache(py::module_ m, const PredictionCacheKind &kind);
// Makes the class of `c` over `leading` and `generic[pandas.DataFrame, pandas.Series]`; that base
// is shown in __orig_bases__ from the first read, so pandas loads on first need, not at import.
py::object make_over_tables(support::ClassBuilder &c, py::module_ m, std::vector<py::object> leading, py::object generic,
                            const char *doc = nullptr);
// cache_predictions of a dataset: creates the dataset's cache, or refreshes it.
void cache_predictions(py::object self, py::object predictions, py::object prediction_name, py::object condition,
                       const PredictionCacheKind &kind);
}  // namespace ruko::datasets::pandas::simple_pandas_dataset
