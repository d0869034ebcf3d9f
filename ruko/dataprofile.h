// ruko.dataprofile: the package of the data-profile records.
#pragma once
#include "ruko/support/support.h"

namespace ruko::dataprofile {
void publish(py::module_ m);
}  // namespace ruko::dataprofile
