// ruko.algorithms.segment_types: the record in which the segment trees report one node as a
// segment, and the map type of a set of them.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::segment_types {
void publish(py::module_ m);
}
