/*
 * Ties a constant table of built-ins to the Python objects published for them: both are indexed
 * alike, so an entry's place in the table is also the place of its objects. A module fetches its
 * entry by name and records the function it made through `published`; from then on `find` leads
 * from that object back to the entry, and the kernel, the count or the handler names are read from
 * there. Until an entry is published its slot is empty and `find` cannot return it for a real
 * object.
 */
#include "ruko/detail/builtins.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "ruko/calculation_handlers.h"

namespace ruko::builtins {
namespace kn = ruko::kernels;

namespace {

// Order matters where entries share a kernel, because `entry_of` returns the first match: pearsons
// stands before pointbiserial, and both carry CorrelationMeasure::pearson. Handler names left out
// become null pointers, which `handled` skips.
const Entry kTable[] = {
    {"psi", Kind::drift, kn::DriftMeasure::psi,
     "Population stability index of two binned distributions; None when either is empty."},
    {"jensen_shannon", Kind::drift, kn::DriftMeasure::jensen_shannon,
     "Jensen-Shannon distance of two binned distributions; None when either is empty."},
    {"kolmogorov_smirnov", Kind::drift, kn::DriftMeasure::kolmogorov_smirnov,
     "p-value of the two-sample Kolmogorov-Smirnov test of the raw samples.", {"ks_2samp"}},
    {"earth_mover_distance", Kind::concept_drift, kn::ConceptMeasure::earth_mover_distance,
     "First Wasserstein distance between the values of the two sequences."},
    {"jensen_shannon_distance", Kind::concept_drift, kn::ConceptMeasure::jensen_shannon_distance,
     "Jensen-Shannon distance of the two normalised sequences."},
    {"kl_divergence", Kind::concept_drift, kn::ConceptMeasure::kl_divergence,
     "Kullback-Leibler divergence of the base sequence relative to the new one (normalised)."},
    {"pearsons", Kind::correlation, kn::CorrelationMeasure::pearson,
     "Pearson's product-moment correlation of two list-like continuous columns x and y, from -1 to 1; NaN "
     "when either has fewer than 2 values or is constant (one repeated value)."},
    {"spearmans", Kind::correlation, std::monostate{},
     "Spearman's rank correlation of two list-like continuous or ordinal columns x and y, from -1 to 1."},
    {"cramersv", Kind::correlation, kn::CorrelationMeasure::cramers_v,
     "Cramer's V of the cross table of two list-like categorical columns x and y, from 0 to 1, without bias "
     "correction; NaN for fewer than 2 values or a single category on either side."},
    {"pointbiserial", Kind::correlation, kn::CorrelationMeasure::pearson,
     "Point-biserial correlation of a list-like binary column x and a list-like continuous column y (Pearson's "
     "coefficient), from -1 to 1; NaN when either has fewer than 2 values or is constant."},
    {"rankbiserial", Kind::correlation, kn::CorrelationMeasure::rank_biserial,
     "Rank-biserial correlation of a list-like categorical column x and a list-like continuous column y: of the "
     "correlations over all pairs of categories, the one with the largest magnitude, sign kept (positive when "
     "the category appearing first tends to have larger values)."},
    {"epsilonSquare", Kind::correlation, std::monostate{},
     "Epsilon-squared effect size of the Kruskal-Wallis test of a list-like continuous column y grouped by the "
     "list-like categorical column x, from 0 to 1."},
    {"accuracy", Kind::accuracy_metric, kn::AccuracyMetric::accuracy,
     "Share of rows whose prediction equals the actual value, rounded to 2 decimals.", {"accuracy"}},
    {"true_pos_rate", Kind::accuracy_metric, kn::AccuracyMetric::true_pos_rate,
     "Share of the rows with the positive outcome that are predicted correctly; NaN without such rows.",
     {"true_pos_rate"}},
    {"true_neg_rate", Kind::accuracy_metric, kn::AccuracyMetric::true_neg_rate,
     "Share of the rows with the negative outcome that are predicted correctly; NaN without such rows.",
     {"true_neg_rate"}},
    {"demographic_parity", Kind::bias_metric, kn::BiasMetric::demographic_parity,
     "Share of rows predicted with the positive outcome; NaN without rows.", {"demographic_parity"}},
    {"equal_odds_tpr", Kind::bias_metric, kn::BiasMetric::equal_odds_tpr,
     "True positive rate of the rows (one half of equalised odds).", {"equal_odds_tpr", "true_pos_rate"}},
    {"equal_odds_tnr", Kind::bias_metric, kn::BiasMetric::equal_odds_tnr,
     "True negative rate of the rows (the other half of equalised odds).", {"equal_odds_tnr", "true_neg_rate"}},
    {"equal_opportunity", Kind::bias_metric, kn::BiasMetric::equal_opportunity, "True positive rate of the rows.",
     {"equal_opportunity", "true_pos_rate"}},
    {"individual_fairness", Kind::bias_metric, kn::BiasMetric::individual_fairness,
     "Consistency of the predictions: 1 minus the mean distance of each row's prediction from the mean prediction "
     "of its five nearest rows in the standardised feature space, rounded to 2 decimals; NaN for fewer than 10 "
     "rows.",
     {"individual_fairness"}},
};
constexpr size_t kEntries = std::size(kTable);

// The published function and the function it wraps, per entry; none until its module publishes it.
struct Published {
    // Both start as null pointers, which no live Python object equals. Once set they own a
    // reference, so a recorded object's address cannot be reused by another object and identity
    // stays a sound test.
    py::object function, wrapped;
};
std::vector<Published> &published_objects() {
    // Built once on first use without risking a deadlock between a static's guard and the GIL, and
    // never destroyed, so no reference is dropped after the interpreter has shut down. Its full
    // size is set at once, so every table position is a valid index.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<Published>> storage;
    return storage.call_once_and_store_result([] { return std::vector<Published>(kEntries); }).get_stored();
}

// Pointer subtraction, so `e` must be a reference into kTable itself, as `entry`, `find` and
// `table` hand out; a copied Entry has no meaningful position. The jensen_shannon entry gives 1.
size_t position(const Entry &e) { return static_cast<size_t>(&e - kTable); }

}  // namespace

std::span<const Entry> table() { return kTable; }

const Entry &entry(const char *name) {
    for (const Entry &e : kTable)
        if (std::strcmp(e.name, name) == 0) return e;
    throw std::logic_error(std::string("no built-in named ") + name);
}

void published(const Entry &e, py::object function, py::object wrapped) {
    // Publishing an entry again replaces the pair, and the earlier function is then no longer
    // found.
    published_objects()[position(e)] = {std::move(function), std::move(wrapped)};
}

const Entry *find(py::handle f) {
    const auto &objects = published_objects();
    // Compares addresses rather than calling Python's ==, so a wrapper around a built-in counts as
    // a different object.
    for (size_t i = 0; i < kEntries; ++i)
        if (objects[i].function.is(f)) return &kTable[i];
    return nullptr;
}

// Needs the entry to be published already, as `wrapped` is null before that.
py::object reported_name(const Entry &e) { return published_objects()[position(e)].wrapped.attr("__name__"); }

const Entry *entry_of(const Kernel &kernel) {
    // Variants are equal only when they hold the same alternative and value, so the drift and
    // concept-drift Jensen-Shannon kernels never match each other. A monostate kernel matches too,
    // giving spearmans, the first entry without a kernel.
    for (const Entry &e : kTable)
        if (e.kernel == kernel) return &e;
    return nullptr;
}

std::optional<kn::GroupCount> counted_by(const Entry &e) {
    if (auto a = std::get_if<kn::AccuracyMetric>(&e.kernel)) switch (*a) {
            case kn::AccuracyMetric::accuracy: return kn::GroupCount::accuracy;
            case kn::AccuracyMetric::true_pos_rate: return kn::GroupCount::true_positive;
            case kn::AccuracyMetric::true_neg_rate: return kn::GroupCount::true_negative;
        }
    if (auto b = std::get_if<kn::BiasMetric>(&e.kernel)) switch (*b) {
            case kn::BiasMetric::demographic_parity: return kn::GroupCount::pred_positive;
            case kn::BiasMetric::equal_odds_tpr:
            // Both metrics are the true positive rate, so they share one count.
            case kn::BiasMetric::equal_opportunity: return kn::GroupCount::true_positive;
            case kn::BiasMetric::equal_odds_tnr: return kn::GroupCount::true_negative;
            // Depends on the predictions of neighbouring rows, which no ratio of two counts over
            // the rows can give.
            case kn::BiasMetric::individual_fairness: return std::nullopt;
        }
    return std::nullopt;
}

bool handled(const Entry &e, py::handle atype) {
    // One registered name is enough: equal_odds_tpr counts as handled through either its own name
    // or true_pos_rate. The lookup is repeated on each call, with no result kept here.
    for (const char *name : e.handlers)
        if (name && !calculation_handlers::get_calculation_handler(py::str(name), atype).is_none()) return true;
    return false;
}

}  // namespace ruko::builtins
