// ruko.store: the attribute-style key/value store in which a pipeline keeps its data, with
// read-through to a parent store.
#pragma once
#include "ruko/support/support.h"

namespace ruko::store {
void publish(py::module_ m);
// Whether `store` holds `name` in its own map, rather than reading it through its parent.
bool holds_own(py::handle store, py::handle name);
}  // namespace ruko::store
