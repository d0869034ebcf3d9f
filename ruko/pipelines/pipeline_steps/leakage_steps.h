// ruko.pipelines.pipeline_steps.leakage_steps: the custom-metric leakage steps (a measure chosen
// per feature by the kinds of the two columns), and the table both leakage step families test.
#pragma once
#include <optional>

#include "kernels/segment_measures.h"

#include "ruko/support/arrays.h"
#include "ruko/support/support.h"

namespace ruko::pipelines::pipeline_steps {
void publish(py::module_ m);  // the package: exports the two concrete steps
namespace leakage_steps {
void publish(py::module_ m);

// The rows a leakage run tests: the feature table and the second column (target or protected
// attribute) converted once per run; a segment is selected by row positions, and a measure we
// know is computed in place over them, without a masked copy per pair.
class LeakageTable {
  public:
    enum class Measure { pearson, cramers_v, rank_biserial };
    struct Segment {
        py::object mask;  // numpy boolean array
        std::vector<std::uint32_t> rows;
        py::object features = py::none();  // the masked rows, made when a pair needs them
    };

    LeakageTable(py::object features, py::object second);
    size_t rows() const { return rows_; }
    size_t columns() const { return columns_; }
    Segment segment(py::handle mask) const;
    // The masked column and second column, as a measure of the user's receives them.
    py::object column(Segment &s, size_t i) const;
    py::object second(Segment &s) const;
    // The value of a measure we know over the segment (column `i` first when `column_first`),
    // or nothing when the values are not of a kind the kernels take.
    std::optional<double> native(Measure m, size_t i, bool column_first, const Segment &s);

  private:
    struct Column {
        py::object values;  // one-dimensional array
        bool doubles_tried = false, codes_tried = false;
        py::object keep;  // the array `doubles` reads
        std::optional<kernels::Strided> doubles;
        std::optional<support::Codes> codes;
    };
    const kernels::Strided *doubles(Column &c);
    const support::Codes *codes(Column &c);
    py::object features_, second_;
    size_t rows_ = 0, columns_ = 0;
    std::vector<Column> table_;
    Column target_;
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
std::optional<LeakageTable::Measure> known_measure(py::handle measure);
}  // namespace leakage_steps
}  // namespace ruko::pipelines::pipeline_steps
