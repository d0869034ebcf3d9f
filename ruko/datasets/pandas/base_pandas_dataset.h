// ruko.datasets.pandas.base_pandas_dataset: the table-backed implementation of the dataset
// interface (`BasePandasDatasetMixin`) and the restricted condition evaluator `query_eval`.
#pragma once
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::datasets::pandas::base_pandas_dataset {
void publish(py::module_ m);

// The published mixin class, for the concrete datasets written in C++.
py::object mixin_class();

// Whether `dataset` is a table-backed dataset whose `members` are the mixin's own (none
// overridden by its class or set on the instance), so that its stored tables may be read
// directly instead of through those members.
bool reads_natively(py::handle dataset, std::initializer_list<const char *> members);

// While one lives, the datasets constructed on this thread stack parts that are consecutive rows
// of one table over that table's memory instead of copying them, and, when asked, compute their
// checksums on the first read of `checksum`, `overall_checksum` or `history` (same values). Set
// only around constructors that receive tables ruko has just made.
struct ConstructionScope {
    explicit ConstructionScope(bool defer_checksums);
    ~ConstructionScope();
    ConstructionScope(const ConstructionScope &) = delete;
    ConstructionScope &operator=(const ConstructionScope &) = delete;
    bool defers;
};
bool defers_checksums();
// The function that fills a dataset's deferred checksums (its `_checksum` is None until then).
void on_deferred_checksums(void (*fill)(py::object));
// `field` of a dataset ("_checksum", "_overall_checksum", "_history"), its checksums filled first.
py::object filled_checksum_field(py::object self, const char *field);

// series.reset_index(drop=True): a copy numbered from 0. A series of pandas' own class numbered
// so already (from 0 in steps of 1, unnamed index) is copied directly, which is several times
// cheaper and gives the same series.
py::object renumbered_copy(py::object series);

// A renumbered view (no data copy) of rows [start, start + n) of `stacked`.
py::object row_view(py::object stacked, size_t start, size_t n);

// A data frame of `columns` (by position; arrays, or series over rows numbered from 0) labelled
// `labels`, over rows numbered from 0. A small one is copied into one block per dtype (cheap, and
// later pandas operations run per block); a large one keeps the columns without a copy.
py::object frame_of(const std::vector<py::object> &columns, py::object labels, size_t rows);
// Whether frame_of keeps the columns of a table of `rows` rows without a copy.
bool frame_of_shares(size_t rows);
// `frame` without its column `label` (unique), sharing the data of the other columns.
py::object without_column(py::object frame, py::object label);

// The tables of a dataset without predictions, laid out by the code that builds it: all rows of
// the features (`all_features`, `x` its three parts as row views) and of the features with the
// target (`all_data`), and the three parts of a table of the features, the target and the columns
// the concrete dataset adds (`joined`). A dataset constructed natively with a layout from exactly
// the tables `x` (the same objects) keeps these instead of building its own; it then holds the
// same values, dtypes, labels and row numbers as one built from copies.
struct Layout {
    py::object all_features, all_data;
    std::array<py::object, 3> x, joined;
};
// What BasePandasDataset.__init__ does, called natively with the keyword arguments `kwargs` and a
// layout (see Layout). True when the dataset took the layout.
bool init_with_layout(py::object self, py::dict kwargs, const Layout &layout);
// Whether BasePandasDataset.__init__ is still the one published here.
bool own_init();

// The summary histogram [labels, counts] of one column of a dataset's converted table: counts of
// text values most frequent first, of whole numbers (at most 100 distinct) per value, else of
// `bins` equal-width intervals.
py::object column_histogram(py::object column, py::object bins);
// The histogram of a column whose cells are all texts (exact str) or missing values (None, NaN,
// pandas' NA), counted natively: the same as column_histogram of the column or of its string
// conversion. Nothing for any other column, or one without texts.
std::optional<py::list> text_histogram(py::object column);
// The same over a column's cells (borrowed, `n` of them).
std::optional<py::list> text_histogram(PyObject *const *cells, size_t n);
// The histogram of a column of numbers read as doubles (missing as NaN) in `bins` bins, natively;
// nothing when `bins` is not a positive int (the caller bins with pandas).
std::optional<py::list> numeric_histogram(const double *values, size_t n, py::object bins);

// What `features<suffix>` (suffix "_training", "_validation", ...) of one of our datasets selects:
// the dataset's own table and the positions of the feature columns, so that a caller reading
// column by column needs no copy of the whole table. Nothing when the dataset is not one of
// ours or its class defines that property anew.
std::optional<std::pair<py::object, py::object>> feature_table(py::object dataset, const std::string &suffix);
}  // namespace ruko::datasets::pandas::base_pandas_dataset
