// ruko.custom_metrics: wrappers that turn a user's function into a metric: a result keyed by
// the function's name, and the mapping of the standard metric keywords onto its parameters.
#pragma once
#include "ruko/support/support.h"

namespace ruko::custom_metrics {
void publish(py::module_ m);

// A wrapper made like functools.wraps(f); when `f` has no name the wrapper keeps `fallback_name`.
py::object wraps(py::object f, const char *fallback_name, support::RawBody body);
// A wrapper of `f` (see wraps) whose call returns record(f.__name__, f(*args, **kwargs)).
py::object named_result(py::object f, std::function<py::object(py::object, py::object)> record);
// The name-keyed wrapper of `f`: a call returns {f.__name__: f(*args, **kwargs)}.
py::object custom_metric(py::object f);
}  // namespace ruko::custom_metrics
