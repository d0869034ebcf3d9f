// ruko.transforms: stateless preprocessing transforms users apply to their own tables (a
// placeholder symbol to NaN, dropping incomplete rows, label encoding) and LabelEncoder.
#pragma once
#include "ruko/support/support.h"

namespace ruko::transforms {
void publish(py::module_ m);
}  // namespace ruko::transforms
