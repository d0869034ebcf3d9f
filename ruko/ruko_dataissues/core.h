// ruko.ruko_dataissues.core: the two comparisons, of two datasets (get_abstractdataset_issues) and of
// two plain tables (get_data_issues), each returning its findings as DataIssue records.
#pragma once
#include "ruko/support/support.h"

namespace ruko::ruko_dataissues::core {
void publish(py::module_ m);
}  // namespace ruko::ruko_dataissues::core
