// ruko.pipeline_output: the finding records of every scan (Issue, IssueAggregate, Segment), their
// fluent builders and the parent lookup of segments.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipeline_output {
void publish(py::module_ m);
// A published name of the module (Issue, SegmentBuilder, ...), looked up once per process.
inline py::object output(const char *name) { return support::cached_attr("ruko.pipeline_output", name); }
}
