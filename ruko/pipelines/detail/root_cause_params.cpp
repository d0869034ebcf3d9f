/*
 * Builds the parameter lists, names with defaults, from which signatures are made, and copies
 * parsed arguments onto a step. Every function here creates or touches Python objects, so callers
 * must hold the interpreter lock.
 */
#include "ruko/pipelines/detail/root_cause_params.h"

namespace ruko::pipelines::root_cause_params {
namespace sp = ruko::support;

std::vector<sp::Param> step_tree_params() {
    return {{"min_segment_size", py::none()},    {"max_tree_depth", py::int_(5)},    {"threshold_lower", py::float_(0.5)},
            {"threshold_upper", py::float_(1.0)}, {"threshold_lookup", py::none()},  {"ignore_upper", py::bool_(false)},
            {"ignore_lower", py::bool_(false)},   {"encoders", py::none()}};
}

void store_tree_settings(py::object self, const sp::Args &a) {
    // Each name serves as both argument key and attribute, so it must match step_tree_params;
    // min_segment_size and the two thresholds are not stored here.
    for (const char *name : {"max_tree_depth", "threshold_lookup", "ignore_lower", "ignore_upper", "encoders"})
        self.attr(name) = a[name];
}

std::vector<sp::Param> pipeline_threshold_params() {
    py::object boolean = sp::builtin("bool"), real = sp::builtin("float");
    // The tuples act as multi-part subscripts, giving Dict[str, Tuple[float, float]].
    py::object bounds = sp::typing("Dict")[py::make_tuple(sp::builtin("str"), sp::typing("Tuple")[py::make_tuple(real, real)])];
    using sp::annotated;
    // ignore_upper_threshold defaults to true, whereas the step's ignore_upper defaults to false.
    return {annotated("threshold_lower", py::float_(0.5), real),
            annotated("threshold_upper", py::float_(1.0), real),
            annotated("ignore_lower_threshold", py::bool_(false), boolean),
            annotated("ignore_upper_threshold", py::bool_(true), boolean),
            annotated("threshold_lookup", py::none(), bounds),
            annotated("min_segment_size", py::none(), sp::builtin("int"))};
}

}  // namespace ruko::pipelines::root_cause_params
