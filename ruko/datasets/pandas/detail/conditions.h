// ruko.datasets.pandas.conditions: condition texts evaluated natively over the columns of a
// pandas table (the parser and the mask loops are in kernels/condition).
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::pandas::conditions {

// A table-bound evaluator: converts each column the conditions name once, caches parsed
// conditions and per-clause masks (bounded), and hands out boolean numpy arrays.
class ConditionEvaluator;

// A new evaluator bound to `frame` (a Python object of the published class).
py::object make_evaluator(py::object frame);
// Boolean numpy array of `condition` over the evaluator's table (one element per row, in order).
py::array evaluator_mask(py::object evaluator, const std::string &condition);
// Number of rows of the evaluator's table that meet `condition`.
size_t evaluator_count(py::object evaluator, const std::string &condition);
// One-shot evaluation without caches.
py::array evaluate(py::object frame, const std::string &condition);
// The names `condition` mentions, each once, in text order; ValueError when the text is outside
// the condition grammar.
std::vector<std::string> condition_names(const std::string &condition);

void publish(py::module_ m);
}  // namespace ruko::datasets::pandas::conditions
