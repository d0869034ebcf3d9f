// ruko.snapshots: snapshots, their scan operations and the snapshot manager.
#pragma once
#include "ruko/support/support.h"

namespace ruko::snapshots {
void publish(py::module_ m);
}
