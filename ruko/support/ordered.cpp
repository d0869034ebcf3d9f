#include "ruko/support/ordered.h"

namespace ruko::support {

py::list distinct_in_order(py::handle items, py::handle excluded) {
    py::list out;
    py::set seen;
    for (py::handle item : items) {
        if (seen.contains(item)) continue;
        seen.add(item);
        if (excluded && !excluded.is_none() && contains(excluded, item)) continue;
        out.append(item);
    }
    return out;
}

py::list kept_in_order(py::handle order, py::handle members) {
    py::list out;
    py::set seen;
    for (py::handle item : order) {
        if (seen.contains(item) || !contains(members, item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

py::list distinct_values_sorted(py::handle values) {
    py::list distinct = distinct_in_order(values);
    try {
        distinct.attr("sort")();
    } catch (py::error_already_set &e) {
        // Values of kinds that do not compare (numbers beside texts) keep their first appearance.
        if (!e.matches(PyExc_TypeError)) throw;
        distinct = distinct_in_order(values);
    }
    return distinct;
}

std::string shown_as_set(py::handle items) {
    py::list distinct = distinct_in_order(items);
    if (py::len(distinct) == 0) return "set()";
    std::string out = "{";
    for (size_t i = 0; i < py::len(distinct); ++i) {
        if (i > 0) out += ", ";
        out += py::repr(distinct[i]).cast<std::string>();
    }
    return out + "}";
}

}  // namespace ruko::support
