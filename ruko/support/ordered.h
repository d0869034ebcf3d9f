// Orders that are the same in every process. A set of texts iterates in the order of their
// hashes, which change with each interpreter's hash seed; whatever feeds a result (a role list,
// the segments, the order of seeded draws) takes its order from these helpers instead.
#pragma once
#include <string>

#include "ruko/support/support.h"

namespace ruko::support {

// The distinct items of `items` in the order of their first appearance, leaving out those that
// `excluded` holds (by `in`; none: nothing is left out). Items are told apart as a set tells them
// apart (1, 1.0 and True are one item).
py::list distinct_in_order(py::handle items, py::handle excluded = py::handle());

// The distinct items of `order` that `members` holds (by `in`), in the order of `order`.
py::list kept_in_order(py::handle order, py::handle members);

// The distinct values of `values`, ascending when they sort, else in the order of their first
// appearance: the order in which a value is picked from a column's values.
py::list distinct_values_sorted(py::handle values);

// The interpreter's display of a set of the distinct `items` (`{'a', 'b'}`, `set()` when empty),
// listing them in the order of their first appearance rather than in hash order: for messages.
std::string shown_as_set(py::handle items);

}  // namespace ruko::support
