#include "ruko/algorithms.h"

#include "ruko/algorithms/native_split.h"

namespace ruko::algorithms {
namespace sp = ruko::support;

void publish(py::module_ m) {
    // Published name, the module of ruko.algorithms that defines the class and the class's own
    // name there, in the order of `__all__`. The drift and metric trees share a class name across
    // the two engines, so the package names each after its engine.
    struct Tree {
        const char *published, *module, *name;
    };
    const Tree trees[] = {
        {"RukoDriftDecisionTreeDataset", "drift_dataset_decision_tree", "RukoDriftDecisionTree"},
        {"RukoDriftDecisionTreePandas", "drift_decision_tree", "RukoDriftDecisionTree"},
        {"RukoMetricDecisionTreeDataset", "metric_dataset_decision_tree", "RukoMetricDecisionTree"},
        {"RukoMetricDecisionTreePandas", "metric_decision_tree", "RukoMetricDecisionTree"},
        {"RukoConceptDriftDecisionTree", "concept_drift_decision_tree", "RukoConceptDriftDecisionTree"},
        {"RukoCorrelationDecisionTree", "bias_decision_trees", "RukoCorrelationDecisionTree"},
        {"RukoProxyDecisionTree", "bias_decision_trees", "RukoProxyDecisionTree"},
        {"RukoSkewDecisionTree", "bias_decision_trees", "RukoSkewDecisionTree"},
    };
    std::vector<std::string> published;
    for (const auto &t : trees) {
        m.attr(t.published) = sp::import((std::string("ruko.algorithms.") + t.module).c_str()).attr(t.name);
        published.emplace_back(t.published);
    }
    sp::set_all(m, published);
    native::publish_checks(m);
}

}  // namespace ruko::algorithms
