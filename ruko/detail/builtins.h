// The one registry of built-in measures and metrics: every built-in drift, concept-drift and
// correlation measure and every accuracy and bias metric, with its name, kind, kernel and doc
// text. The modules make their Python functions from the entries and record the objects they
// publish; "is this a built-in" is then one lookup, by identity with those objects.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <variant>

#include "kernels/confusion.h"
#include "kernels/measure_kinds.h"
#include "ruko/support/support.h"

namespace ruko::builtins {

enum class Kind { drift, concept_drift, correlation, accuracy_metric, bias_metric };

// The kernel that scores a built-in natively; monostate for one whose value no scan, step or
// tree computes from a kernel of its own.
using Kernel = std::variant<std::monostate, kernels::DriftMeasure, kernels::ConceptMeasure,
                            kernels::CorrelationMeasure, kernels::AccuracyMetric, kernels::BiasMetric>;

struct Entry {
    const char *name;
    Kind kind;
    Kernel kernel;
    const char *doc;
    // The calculations whose handler, when a user registers one for the data's type, replaces
    // the built-in's computation (its call hands the values to it); null past the last.
    std::array<const char *, 2> handlers{};
};

// Every built-in in registry order (each kind's registry lists its entries in this order).
std::span<const Entry> table();
// The entry named `name` (a name of the table).
const Entry &entry(const char *name);

// Records `function` as what the module publishes for `entry`, and `wrapped` as the function it
// wraps (whose __name__ the built-in reports with its value).
void published(const Entry &entry, py::object function, py::object wrapped);

// The entry whose published function `f` is; null for any other object.
const Entry *find(py::handle f);
// The name the built-in reports with its value.
py::object reported_name(const Entry &entry);
// The published built-in of kernel `kernel` (the first in registry order).
const Entry *entry_of(const Kernel &kernel);

// The kernel of the built-in `f` is, where its kernel is a K; nothing for anything else.
template <typename K> std::optional<K> kernel_of(py::handle f) {
    const Entry *e = find(f);
    if (!e) return std::nullopt;
    if (const K *k = std::get_if<K>(&e->kernel)) return *k;
    return std::nullopt;
}

// What a built-in metric counts where it is a ratio of two counts over the rows (every accuracy
// and bias metric but individual_fairness); nothing for any other built-in.
std::optional<kernels::GroupCount> counted_by(const Entry &entry);

// Whether a calculation handler of the built-in is registered for `atype` (its calls then go to it).
bool handled(const Entry &entry, py::handle atype);

// kernel_of, and nothing where a calculation handler of the built-in is registered for `atype`:
// such a built-in goes per call.
template <typename K> std::optional<K> native_kernel(py::handle f, py::handle atype) {
    auto kernel = kernel_of<K>(f);
    if (kernel && handled(*find(f), atype)) return std::nullopt;
    return kernel;
}

}  // namespace ruko::builtins
