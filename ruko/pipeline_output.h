// ruko.pipeline_output: the finding records of every scan (Issue, IssueAggregate, Segment), their
// fluent builders and the parent lookup of segments.
#pragma once
#include "ruko/support/support.h"

namespace ruko::pipeline_output {
void publish(py::module_ m);
}
