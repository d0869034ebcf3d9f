#include "ruko/datasets/backend.h"

namespace ruko::datasets::backend {
namespace sp = ruko::support;

py::object data_backend_enum() { return sp::cached_attr("ruko.datasets.backend", "DataBackend"); }

void publish(py::module_ m) {
    // PANDAS is the only backend with an implementation; SPARK is reserved.
    py::object cls = sp::make_enum(m, "DataBackend", {{"PANDAS", py::int_(0)}, {"SPARK", py::int_(1)}});
    cls.attr("__doc__") = py::none();
}
}  // namespace ruko::datasets::backend
