// ruko.ruko_dataissues.data_issues: `DataIssue`, the frozen record of one difference between base
// and comparison data, and `DataIssueBuilder`, its fluent builder.
#pragma once
#include "ruko/support/support.h"

namespace ruko::ruko_dataissues::data_issues {
void publish(py::module_ m);

// The record class.
inline py::object data_issue_class() { return support::cached_attr("ruko.ruko_dataissues.data_issues", "DataIssue"); }
}  // namespace ruko::ruko_dataissues::data_issues
