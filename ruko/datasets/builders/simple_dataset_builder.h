// ruko.datasets.builders.simple_dataset_builder: DatasetError and the fluent builder of simple
// datasets (setters, build, the table and array factories, the configuration entry points).
#pragma once
#include <array>
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/support.h"

namespace ruko::datasets::builders::simple_dataset_builder {
namespace sp = ruko::support;
void publish(py::module_ m);

// Raises DatasetError with `message`.
[[noreturn]] void raise_dataset_error(const std::string &message);
// The builder class.
py::object builder_class();

// Pieces the bias builder shares.
// `features` joined column-wise with `target` (None: `features` itself); ValueError when the two
// do not carry the same row labels.
py::object join_target(py::handle features, py::handle target);
// Copies of the training/validation/testing positions of `feature_data`, or nothing to split.
struct Positions {
    bool split = false;
    py::object parts[3];  // integer position arrays
};
// The split route of build: positions when `splits` and rows are present; DatasetError when there
// is nothing at all to build from.
Positions split_positions(py::handle builder);
// Rows of `obj` at `positions` (positional selection).
py::object take(py::handle obj, py::handle positions);
// Optional[pandas.DataFrame] as a deferred annotation (made on the first read of a signature).
py::object optional_frame_annotation();
// The rows of `obj` at each part's positions: one take of the three parts' rows in part order,
// each part a slice (a view) of it, so the rows are copied once.
std::array<py::object, 3> split_rows(py::handle obj, const Positions &p);
// How a built dataset holds its tables. With `own_tables` (tables the builder has just made) the
// dataset may keep rows of one table without copying them again; without, it copies them, so no
// later edit of the caller's tables reaches it.
datasets::pandas::base_pandas_dataset::Construction built_construction(bool own_tables);
// Records the part tables a factory has just made; `holds_own_parts` tells whether the builder
// still holds exactly those (no table of the caller's was added since).
void record_own_parts(py::handle builder);
bool holds_own_parts(py::handle builder);
// A new empty series of 64-bit integers.
py::object empty_int_series();
// `rows` rows of `obj` from `start` (positional slice).
py::object rows(py::handle obj, py::ssize_t start, py::ssize_t count);
// pandas.to_numeric of `column`, or `column` itself when a value does not parse; a duration
// column of any unit as int64 nanoseconds, or when it holds NaT as float64 nanoseconds with NaN
// for NaT.
py::object to_numeric_or_same(const py::object &column);
// Raises DatasetError unless `x` is two-dimensional with one column per name.
void check_array_columns(py::handle x, py::handle names, const std::string &message);
// The factory keywords of an entry point's arguments shared by every entry point (label as
// target_feature, cat_col as cat_features, ..., name as dataset_name).
py::dict factory_keywords(const sp::Args &a);
// TypeError for a str given as one of the factories' role lists (cat_features, cont_features,
// id_features, date_features), or of the entry points' (cat_col, cont_col, id_col, date_col).
void refuse_texts_as_role_lists(const sp::Args &a);
void refuse_texts_as_entry_lists(const sp::Args &a);
// Fires DATASET_CREATED with `dataset` when `register_creation` is true.
void register_creation(py::handle register_flag, py::handle dataset);
// The three split tables of `datasets`: features joined with their targets, in the order
// training, validation, testing; ValueError for a target without features.
std::array<py::object, 3> split_tables(const std::array<py::object, 6> &features_and_targets);
}  // namespace ruko::datasets::builders::simple_dataset_builder
