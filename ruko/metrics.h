// ruko.metrics: the accuracy and bias metric registries with their built-in metrics, the
// comparison of a metric between the privileged and the unprivileged group, and the
// individual fairness metrics.
#pragma once
#include <memory>
#include <optional>

#include "ruko/support/support.h"

namespace ruko::metrics {
void publish(py::module_ m);
// A published name of the module (a built-in metric, a registry), looked up once per process.
inline py::object metric(const char *name) { return support::cached_attr("ruko.metrics", name); }
// The indices of the 10 nearest rows of `features` (rows x columns) in the standardised feature
// space, as individual_fairness finds them, for the rows at the positions `query` (all rows for
// None): a row's neighbours do not depend on which other rows are asked about.
py::object nearest_rows(py::handle features, py::handle query);

// A built-in metric scored on many sets of rows of like columns: per set its value, its values
// on the privileged and the unprivileged rows and their difference, as the metric's call,
// metric_protected and metric_diff give them, counted over the rows without the three calls.
class CountedMetric {
  public:
    struct Scores {
        py::object value, groups, difference;  // the three calls' values under the metric's name
    };
    // The metric counted for columns of the types of these (the calls' pred, label, protected and
    // data, with the bias parameters' groups and outcomes); nothing where one of the three calls
    // would not count it natively: another metric, a calculation handler, a replaced rate.
    static std::optional<CountedMetric> of(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                                           py::handle data, py::handle bias_params);
    // The scores of one set's columns; nothing where they are not counted natively (other types,
    // not real vectors of one length), and the calls are then to be made.
    std::optional<Scores> score(py::handle pred, py::handle label, py::handle protected_values, py::handle data) const;

  private:
    struct Plan;
    std::shared_ptr<Plan> plan_;
};
}
