// ruko.expectations: expectation checks through Great Expectations, an optional package. The
// package is imported on first use (a module __getattr__ binds `gx` and its type names), so the
// library loads without it; validators per dataset, JSON suites, suites from data profiles and
// flattened checkpoint results.
#pragma once
#include "ruko/support/support.h"

namespace ruko::expectations {
void publish(py::module_ m);

// Imports Great Expectations once and binds its names in the module; true when it is available.
bool package_available();
// The ImportError of the expectation functions when the package is absent.
[[noreturn]] void raise_missing_package();
// Refuses, with a ValueError, a group_by column name that the row conditions of a data profile
// cannot carry to pandas.
void check_group_name(py::handle name);
// A suite derived from data profiles as the validator keeps it: an entry of the same type and
// domain as an earlier one takes that one's place, so the validator folds nothing.
py::object fold_derived_suite(py::object suite);
}  // namespace ruko::expectations
