/*
 * Gathers the two builder classes from their own modules into the package and lists the names
 * found.
 */
#include "ruko/datasets/builders.h"

namespace ruko::datasets::builders {
namespace sp = ruko::support;

void publish(py::module_ m) {
    std::vector<std::string> names;
    for (auto [name, module] : {std::pair{"SimpleDatasetBuilder", "ruko.datasets.builders.simple_dataset_builder"},
                                {"BiasDatasetBuilder", "ruko.datasets.builders.bias_dataset_builder"}}) {
        py::module_ source = sp::import(module);
        // A name its module does not hold is left out of the listing too.
        if (!py::hasattr(source, name)) continue;
        m.attr(name) = source.attr(name);
        names.emplace_back(name);
    }
    sp::set_all(m, names);
}
}  // namespace ruko::datasets::builders
