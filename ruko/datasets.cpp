#include "ruko/datasets.h"

namespace ruko::datasets {
namespace sp = ruko::support;

void publish(py::module_ m) {
    // The public names in the order of `__all__`, each with the module that defines it.
    const std::pair<const char *, const char *> names[] = {
        {"AbstractDataset", "ruko.datasets.abstract_dataset"},
        {"SimpleDataset", "ruko.datasets.simple_dataset"},
        {"BiasDataset", "ruko.datasets.bias_dataset"},
        {"SimpleDatasetBuilder", "ruko.datasets.builders"},
        {"BiasDatasetBuilder", "ruko.datasets.builders"},
        {"calculate_conditional_probs", "ruko.datasets.utils"},
        {"DataBackend", "ruko.datasets.backend"},
        {"PredictionCache", "ruko.datasets.abstract_dataset"},
        {"DatasetSegment", "ruko.datasets.abstract_dataset"},
    };
    std::vector<std::string> published;
    for (const auto &[name, module] : names) {
        py::module_ source = sp::import(module);
        // A name whose module is not built yet (the builders) stays out of the package.
        if (!py::hasattr(source, name)) continue;
        m.attr(name) = source.attr(name);
        published.emplace_back(name);
    }
    sp::set_all(m, published);
}
}  // namespace ruko::datasets
