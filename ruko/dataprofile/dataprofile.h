// ruko.dataprofile.dataprofile: the data profile of a dataset and of its columns.
#pragma once
#include "ruko/support/support.h"

namespace ruko::dataprofile::dataprofile {
void publish(py::module_ m);
}  // namespace ruko::dataprofile::dataprofile
