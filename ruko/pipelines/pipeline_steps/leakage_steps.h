// ruko.pipelines.pipeline_steps.leakage_steps: the custom-metric leakage steps (a measure chosen
// per feature by the kinds of the two columns), and the table both leakage step families test.
#pragma once
#include <optional>

#include "kernels/measure_kinds.h"
#include "kernels/segment_measures.h"

#include "ruko/support/arrays.h"
#include "ruko/support/support.h"

namespace ruko::pipelines::pipeline_steps {
void publish(py::module_ m);  // the package: exports the two concrete steps
namespace leakage_steps {
void publish(py::module_ m);

// A column as the kernels read it: its values as doubles (in place where they are float64) and
// as category codes, each made on first use.
class NativeColumn {
  public:
    NativeColumn() = default;
    explicit NativeColumn(py::object values) : values(std::move(values)) {}
    // Nothing when the values are not real numbers (see support::is_real_vector).
    const kernels::Strided *doubles();
    const support::Codes *codes();
    py::object values;  // one-dimensional array

  private:
    bool doubles_tried_ = false, codes_tried_ = false;
    py::object keep_;  // the array `doubles_` reads
    std::optional<kernels::Strided> doubles_;
    std::optional<support::Codes> codes_;
};

// A known measure asked between `column` and `second` (column first when `column_first`).
struct MeasureRequest {
    kernels::CorrelationMeasure measure;
    NativeColumn *column, *second;
    bool column_first;
};
// The value of every request over every group of rows (ascending row lists of a table of
// `rows` rows): per request, one value per group, nothing for a group whose values the kernel
// does not take; an empty list for a request whose columns it does not take. Each column is
// read once for all groups, and the requests run in parallel with the interpreter lock released.
std::vector<std::vector<std::optional<double>>> measure_groups(std::vector<MeasureRequest> requests,
                                                               const std::vector<const std::vector<std::uint32_t> *> &groups,
                                                               size_t rows);

// The rows a leakage run tests: the feature table and the second column (target or protected
// attribute) converted once per run; a segment is selected by row positions, and a measure we
// know is computed in place over them, without a masked copy per pair.
class LeakageTable {
  public:
    struct Segment {
        py::object mask;  // numpy boolean array
        std::vector<std::uint32_t> rows;
        py::object features = py::none();  // the masked rows, made when a pair needs them
    };

    // A data frame of numeric columns is read column by column in place; any other table as
    // numpy's array of it, whose columns then share one dtype.
    LeakageTable(py::object features, py::object second);
    // The features of a dataset's rows (`split` "_training" or "_validation"): one of our
    // datasets is read from its own table, without the copy its `features` property makes.
    LeakageTable(py::object dataset, const std::string &split, py::object second);
    size_t rows() const { return rows_; }
    size_t columns() const { return columns_; }
    Segment segment(py::handle mask) const;
    // The masked column and second column, as a measure of the user's receives them.
    py::object column(Segment &s, size_t i);
    py::object second(Segment &s) const;
    // The value of a measure we know (per column: which, and whether the column comes first)
    // over every segment, [column][segment]; nothing where the values are not of a kind the
    // kernels take, and an empty list for a column without a request.
    std::vector<std::vector<std::optional<double>>> native_all(const std::vector<std::optional<std::pair<kernels::CorrelationMeasure, bool>>> &requests,
                                                               const std::vector<Segment> &segments);

  private:
    void read_features();  // from features_: column by column when it allows, else numpy's array of it
    void read_columns(const std::vector<py::object> &columns, size_t table_rows);
    py::object array();  // numpy's array of the table
    py::object dataset_;
    std::string features_name_;
    py::object features_, array_, second_;  // features_ fetched from dataset_ on first need
    size_t rows_ = 0, columns_ = 0;
    std::vector<NativeColumn> table_;
    NativeColumn target_;
};

// One tested (segment, feature) pair: when its value's magnitude is above `threshold` and the
// segment has at least `group_threshold` rows, the issue is built and handed to the aggregate and
// the pipeline; otherwise the aggregate counts a test (taking `measure` first when
// `measure_on_test`). Gives the row's issue name and volume label.
std::pair<py::str, py::str> report_pair(py::object pipeline, py::object aggregate, py::object builder, py::str issue_name,
                                        py::handle label, py::handle feature, py::object measure, py::object value,
                                        py::object threshold, py::object group_threshold, py::int_ volume,
                                        bool measure_on_test);
// The rows whose issue name is `issue_name`, in order.
py::list issue_rows(py::list rows, py::str issue_name);

// The measure kind that `measure` is (numpy's corrcoef, or one of the built-in correlation
// measures), or nothing for any other callable.
std::optional<kernels::CorrelationMeasure> known_measure(py::handle measure);
}  // namespace leakage_steps
}  // namespace ruko::pipelines::pipeline_steps
