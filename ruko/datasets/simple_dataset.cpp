#include "ruko/datasets/simple_dataset.h"

#include "ruko/datasets/abstract_dataset.h"
#include "ruko/support/interface.h"

namespace ruko::datasets::simple_dataset {
namespace sp = ruko::support;
namespace ifc = ruko::support::interface;

py::object simple_dataset_class() { return sp::cached_attr("ruko.datasets.simple_dataset", "SimpleDataset"); }

void publish(py::module_ m) {
    namespace ad = ruko::datasets::abstract_dataset;
    py::object T = ad::type_var_t(), S = ad::type_var_s();
    m.attr("T") = T;
    m.attr("S") = S;
    // Adds nothing: the kind exists so that callers can tell it from the bias kind.
    py::object base = ifc::subscript(ad::abstract_dataset_class(), {T, S});
    sp::make_abc(m, "SimpleDataset", py::make_tuple(base), py::dict(), "\n    Abstract simple dataset class\n    ");
}
}  // namespace ruko::datasets::simple_dataset
