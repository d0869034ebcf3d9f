#include "ruko/algorithms.h"

#include "ruko/algorithms/native_split.h"

namespace ruko::algorithms {
namespace sp = ruko::support;

void publish(py::module_ m) {
    // The tree classes with the module of ruko.algorithms that defines each, in the order of
    // `__all__`. A name whose module does not define it yet stays out of the package.
    const std::pair<const char *, const char *> names[] = {
        {"RukoDriftDecisionTreeDataset", "drift_dataset_decision_tree"},
        {"RukoDriftDecisionTreePandas", "drift_decision_tree"},
        {"RukoMetricDecisionTreeDataset", "metric_dataset_decision_tree"},
        {"RukoMetricDecisionTreePandas", "metric_decision_tree"},
        {"RukoConceptDriftDecisionTree", "concept_drift_decision_tree"},
        {"RukoCorrelationDecisionTree", "bias_decision_trees"},
        {"RukoProxyDecisionTree", "bias_decision_trees"},
        {"RukoSkewDecisionTree", "bias_decision_trees"},
    };
    std::vector<std::string> published;
    for (const auto &[name, module] : names) {
        py::module_ source = sp::import((std::string("ruko.algorithms.") + module).c_str());
        if (!py::hasattr(source, name)) continue;
        m.attr(name) = source.attr(name);
        published.emplace_back(name);
    }
    sp::set_all(m, published);
    native::publish_two_table_check(m);
}

}  // namespace ruko::algorithms
