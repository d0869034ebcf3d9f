// ruko.ruko_dataissues: the data-issue record and builder and the two comparisons, under one import.
#pragma once
#include "ruko/support/support.h"

namespace ruko::ruko_dataissues {
void publish(py::module_ m);
}  // namespace ruko::ruko_dataissues
