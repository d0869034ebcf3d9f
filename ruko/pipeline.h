// ruko.pipeline: the frame of every scan. `Pipeline` runs its steps and child pipelines in order
// over one store and collects their findings; `Step` is the abstract unit of work.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipeline {
void publish(py::module_ m);

// The base classes, for the pipelines and steps that other modules derive from them.
inline py::object pipeline_class() { return support::cached_attr("ruko.pipeline", "Pipeline"); }
inline py::object step_class() { return support::cached_attr("ruko.pipeline", "Step"); }

// Whether `key` names a keyword of the Pipeline constructor that a subclass passes on to it
// (everything but steps, store and parent_pipeline, which subclasses set themselves).
bool base_keyword(py::handle key);
}  // namespace ruko::pipeline
