/*
 * Publishes an abstract Python class whose base is the simple dataset class subscripted with two
 * type variables. publish collects abstract properties and one abstract method in a namespace
 * dict, then hands the dict and the base to make_abc. bias_dataset_class fetches the class by
 * module and name.
 */
#include "ruko/datasets/bias_dataset.h"

#include "ruko/datasets/abstract_dataset.h"
#include "ruko/datasets/simple_dataset.h"
#include "ruko/support/interface.h"

namespace ruko::datasets::bias_dataset {
namespace sp = ruko::support;
namespace ifc = ruko::support::interface;

py::object bias_dataset_class() { return sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset"); }

void publish(py::module_ m) {
    namespace ad = ruko::datasets::abstract_dataset;
    const char *const module = "ruko.datasets.bias_dataset";
    const std::string owner = "BiasDataset";
    // Fetched once, so that the module's names and the base's parameters are the same objects.
    py::object T = ad::type_var_t(), S = ad::type_var_s();
    m.attr("T") = T;
    m.attr("S") = S;
    py::object str = ifc::builtin("str");

    py::dict ns;
    ns["protected_name"] = ifc::abstract_property(owner, module, "protected_name", str, nullptr, false);
    for (const char *name : {"protected_training", "protected_validation", "protected_testing", "protected"})
        ns[name] = ifc::abstract_property(owner, module, name, S, nullptr, false);
    ns["get_protected_metric_calculation_params"] = ifc::abstract_method(
        owner, module, {"get_protected_metric_calculation_params", {{"mask", str, py::str("")}}, ifc::typing("Any")});

    py::object base = ifc::subscript(simple_dataset::simple_dataset_class(), {T, S});
    sp::make_abc(m, owner.c_str(), py::make_tuple(base), ns, "\n    Abstract bias dataset class\n    ");
}
}  // namespace ruko::datasets::bias_dataset
