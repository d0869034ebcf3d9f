// ruko.datasets.pandas.base_pandas_dataset: the table-backed implementation of the dataset
// interface (`BasePandasDatasetMixin`) and the restricted condition evaluator `query_eval`.
#pragma once
#include <initializer_list>
#include <optional>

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

// A renumbered view (no data copy) of rows [start, start + n) of `stacked`.
py::object row_view(py::object stacked, size_t start, size_t n);

// The summary histogram [labels, counts] of one column of a dataset's converted table: counts of
// text values most frequent first, of whole numbers (at most 100 distinct) per value, else of
// `bins` equal-width intervals.
py::object column_histogram(py::object column, py::object bins);
// The histogram of a column whose cells are all texts (exact str) or missing values (None, NaN,
// pandas' NA), counted natively: the same as column_histogram of the column or of its string
// conversion. Nothing for any other column, or one without texts.
std::optional<py::list> text_histogram(py::object column);
}  // namespace ruko::datasets::pandas::base_pandas_dataset
