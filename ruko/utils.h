// ruko.utils: column-role guessing, row splitting, feature-role lists, guarded correlations,
// object files, biased-group ranking, the package data folders and the sample data.
#pragma once
#include "ruko/support/support.h"

namespace ruko::utils {
void publish(py::module_ m);
}
