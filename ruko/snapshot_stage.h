// ruko.snapshot_stage: the stage and status of a snapshot.
#pragma once
#include "ruko/support/support.h"

namespace ruko::snapshot_stage {
void publish(py::module_ m);
}
