#include "ruko/pipelines/detail/drift_preparation.h"

#include <array>

#include "kernels/drift.h"
#include "kernels/parallel.h"
#include "ruko/calculation_handlers.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"

namespace ruko::pipelines::drift_preparation {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {

// How a column is read natively, from its numpy dtype.
enum class Storage { none, reals, integers, text };

Storage storage_of(const py::array &a, bool categorical) {
    if (a.ndim() != 1 || a.size() == 0) return Storage::none;
    char kind = sp::dtype_kind(a);
    bool whole = kind == 'i' || (kind == 'u' && a.itemsize() < 8);
    if (categorical) {
        if (whole) return Storage::integers;
        return kind == 'O' ? Storage::text : Storage::none;
    }
    // float32 columns keep the measures' own calls: their spread is taken in single precision.
    if (whole || (kind == 'f' && a.itemsize() == 8)) return Storage::reals;
    return Storage::none;
}

// The missing values a text column may hold, which the measures' own counting keeps apart as
// categories of their own: None, pandas' NA and float NaN (every NaN one category).
constexpr size_t kMissingKinds = 3;

// One side's categories in order of first appearance, a text by its code (>= 0) or a missing
// kind k as -1 - k, and the rows of each text code and of each missing kind.
struct SideOrder {
    std::vector<std::int64_t> sequence;
    std::vector<std::int64_t> text_rows;
    std::array<std::int64_t, kMissingKinds> missing_rows{};
};

// One side of a text pair: its codes and, where they are coded from objects, those objects,
// which tell the missing kinds apart (without them every missing value is a NaN, as a
// categorical column gives its gaps).
struct TextSide {
    const sp::TextCodes *coded = nullptr;
    PyObject *const *objects = nullptr;  // one per row, kept alive by the caller
    SideOrder order;
};

// Texts keep their codes' order (codes number them by first appearance); each missing kind goes
// in where its first row is. Reads the objects' identity and type only, so that the sides of a
// scan are read side by side while the caller holds the lock.
void read_side(TextSide &side, const PyObject *na) {
    const sp::TextCodes &coded = *side.coded;
    SideOrder &order = side.order;
    const auto texts = static_cast<size_t>(py::len(coded.uniques));
    order.text_rows.assign(texts, 0);
    const std::int32_t *codes = coded.codes.data();
    const auto n = static_cast<size_t>(coded.codes.size());
    PyObject *const *rows = side.objects;
    std::int32_t last_text = -1;
    std::array<bool, kMissingKinds> met{};
    for (size_t i = 0; i < n; ++i) {
        const std::int32_t code = codes[i];
        if (code >= 0) {
            ++order.text_rows[static_cast<size_t>(code)];
            if (code > last_text) order.sequence.push_back(last_text = code);
            continue;
        }
        size_t kind = !rows ? 2 : rows[i] == Py_None ? 0 : rows[i] == na ? 1 : 2;
        ++order.missing_rows[kind];
        if (!met[kind]) {
            met[kind] = true;
            order.sequence.push_back(-1 - static_cast<std::int64_t>(kind));
        }
    }
}

// The native form of one pair, read under the lock and used without it.
struct Job {
    Storage storage = Storage::none;
    sp::Doubles real_a, real_b;
    sp::Contiguous<std::int64_t> int_a, int_b;
    std::vector<size_t> pooled_a, pooled_b;  // pooled category of each text code of either side
    std::array<std::int64_t, kMissingKinds> pooled_missing_a{}, pooled_missing_b{};  // their categories, -1 none
    const SideOrder *order_a = nullptr, *order_b = nullptr;  // the sides' counts
    bool missing = false;  // a missing value on either side: the test's p-value is NaN
    size_t pooled = 0;
};

// Pools the categories of a pair as the measures' own counting meets them over both samples:
// the base's in their order of first appearance, then the comparison's new ones. Without
// missing values also their ascending order, which the test reads.
void pool_texts(Job &job, const sp::TextCodes &a, const SideOrder &oa, const sp::TextCodes &b, const SideOrder &ob,
                kn::CategoryCounts &counts) {
    py::dict index;
    py::list pooled;
    job.pooled_a.assign(py::len(a.uniques), 0);
    job.pooled_b.assign(py::len(b.uniques), 0);
    job.pooled_missing_a.fill(-1);
    job.pooled_missing_b.fill(-1);
    std::array<std::int64_t, kMissingKinds> pooled_missing{};
    pooled_missing.fill(-1);
    size_t next = 0;
    for (std::int64_t entry : oa.sequence) {
        if (entry < 0) {
            auto kind = static_cast<size_t>(-1 - entry);
            job.pooled_missing_a[kind] = pooled_missing[kind] = static_cast<std::int64_t>(next++);
            continue;
        }
        py::handle u = a.uniques[static_cast<size_t>(entry)];
        index[u] = py::int_(next);
        pooled.append(u);
        job.pooled_a[static_cast<size_t>(entry)] = next++;
    }
    for (std::int64_t entry : ob.sequence) {
        if (entry < 0) {
            auto kind = static_cast<size_t>(-1 - entry);
            if (pooled_missing[kind] < 0) pooled_missing[kind] = static_cast<std::int64_t>(next++);
            job.pooled_missing_b[kind] = pooled_missing[kind];
            continue;
        }
        py::handle u = b.uniques[static_cast<size_t>(entry)];
        if (!index.contains(u)) {
            index[u] = py::int_(next++);
            pooled.append(u);
        }
        job.pooled_b[static_cast<size_t>(entry)] = index[u].cast<size_t>();
    }
    job.pooled = next;
    job.order_a = &oa;
    job.order_b = &ob;
    job.missing = a.has_missing || b.has_missing;
    if (job.missing) return;
    py::list order = sp::builtin("sorted")(sp::builtin("range")(job.pooled), py::arg("key") = pooled.attr("__getitem__"));
    for (py::handle k : order) counts.ascending.push_back(k.cast<size_t>());
}

// One side's counts onto the pooled categories.
void count_side(const SideOrder &order, const std::vector<size_t> &pooled_of_code,
                const std::array<std::int64_t, kMissingKinds> &pooled_missing, std::vector<std::int64_t> &counts) {
    for (size_t j = 0; j < order.text_rows.size(); ++j) counts[pooled_of_code[j]] += order.text_rows[j];
    for (size_t k = 0; k < kMissingKinds; ++k)
        if (pooled_missing[k] >= 0) counts[static_cast<size_t>(pooled_missing[k])] += order.missing_rows[k];
}

void run_job(Job &job, PreparedPair &out, double rows, bool binned, bool ks) {
    switch (job.storage) {
        case Storage::reals: {
            kn::RealPair p{job.real_a.data(), out.na, job.real_b.data(), out.nb};
            // Missing values keep the measures' own rules.
            if (!kn::prepare_real(p, rows, kMaxBins, binned, out.real)) return;
            if (ks) out.ks = kn::ks_statistic_reals(p, out.real.lo, out.real.hi);
            break;
        }
        case Storage::integers:
            kn::count_integers(job.int_a.data(), out.na, job.int_b.data(), out.nb, out.counts);
            out.ks = kn::ks_statistic_counts(out.counts, out.na, out.nb);
            break;
        case Storage::text: {
            out.counts.count_a.assign(job.pooled, 0);
            out.counts.count_b.assign(job.pooled, 0);
            count_side(*job.order_a, job.pooled_a, job.pooled_missing_a, out.counts.count_a);
            count_side(*job.order_b, job.pooled_b, job.pooled_missing_b, out.counts.count_b);
            // A missing text gives the test NaN, as the integer codes with NaN would.
            if (job.missing) {
                out.ks_pvalue = sp::kNaN;
                out.prepared = true;
                return;
            }
            out.ks = kn::ks_statistic_counts(out.counts, out.na, out.nb);
            break;
        }
        case Storage::none:
            return;
    }
    if (ks) out.ks_pvalue = kn::ks_two_sided_pvalue(out.ks, out.na, out.nb, out.ks_exact_failed);
    out.prepared = true;
}

}  // namespace

Plan measure_plan(py::handle measures, py::handle kwargs, py::handle sample_type) {
    bool plain_call = true;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs))
        for (const char *reserved : {"is_categorical", "breakpoints", "expected_dist", "new_dist"})
            if (py::str(reserved).equal(item.first)) plain_call = false;
    bool default_binning = calculation_handlers::get_histogram_calculator(sample_type)
                               .is(sp::cached_attr("ruko.calculation_handlers", "default_histogram_handler"));
    bool default_test = calculation_handlers::get_calculation_handler(py::str("ks_2samp"), sample_type).is_none();
    Plan plan;
    for (py::handle measure : measures) {
        auto kind = plain_call ? drift_measures::builtin_drift_measure(measure) : std::nullopt;
        bool usable = kind && (*kind == kn::DriftMeasure::kolmogorov_smirnov ? default_test : default_binning);
        plan.push_back(usable ? kind : std::nullopt);
    }
    return plan;
}

bool reads_natively(py::handle dataset) {
    return datasets::pandas::base_pandas_dataset::reads_natively(
        dataset, {"feature", "feature_combined_std", "feature_min", "feature_max", "get_segment_data", "number_of_samples",
                  "target", "target_name", "categorical_features", "target_categorical", "is_target_categorical",
                  "data_backend"});
}

std::vector<PreparedPair> prepare(py::object base, py::object comparison, std::vector<PairRequest> &pairs, double rows,
                                  bool binned, bool ks) {
    std::vector<PreparedPair> prepared(pairs.size());
    std::vector<Job> jobs(pairs.size());
    // Per pair, the codes of both sides where it is read as texts.
    std::vector<std::array<std::optional<sp::TextCodes>, 2>> codes(pairs.size());
    std::vector<std::array<std::optional<py::array>, 2>> objects(pairs.size());
    std::vector<std::pair<py::object, py::array>> base_texts, comparison_texts;
    std::vector<size_t> coded_pairs;
    // Categorical columns of texts are read from their category codes: the same counts as
    // coding the texts they hold, without making an object per row. All of them at once.
    std::vector<py::object> categorical_sides;
    for (const PairRequest &pair : pairs)
        if (pair.categorical) {
            categorical_sides.push_back(pair.base_values);
            categorical_sides.push_back(pair.comparison_values);
        }
    std::vector<std::optional<sp::TextCodes>> category_codes = sp::categorical_text_codes(categorical_sides);
    size_t next_side = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        Job &job = jobs[i];
        if (pairs[i].categorical) {
            codes[i][0] = std::move(category_codes[next_side++]);
            codes[i][1] = std::move(category_codes[next_side++]);
            if (codes[i][0] && codes[i][1] && codes[i][0]->codes.size() > 0 && codes[i][1]->codes.size() > 0) {
                job.storage = Storage::text;
                prepared[i].categorical = true;
                prepared[i].na = static_cast<size_t>(codes[i][0]->codes.size());
                prepared[i].nb = static_cast<size_t>(codes[i][1]->codes.size());
                continue;
            }
            codes[i] = {};
        }
        py::array a = sp::as_array(pairs[i].base_values), b = sp::as_array(pairs[i].comparison_values);
        Storage sa = storage_of(a, pairs[i].categorical), sb = storage_of(b, pairs[i].categorical);
        if (sa != sb || sa == Storage::none) continue;
        job.storage = sa;
        prepared[i].categorical = pairs[i].categorical;
        prepared[i].na = static_cast<size_t>(a.size());
        prepared[i].nb = static_cast<size_t>(b.size());
        if (sa == Storage::reals) {
            job.real_a = sp::as_contiguous<double>(a);
            job.real_b = sp::as_contiguous<double>(b);
        } else if (sa == Storage::integers) {
            job.int_a = sp::as_contiguous<std::int64_t>(a);
            job.int_b = sp::as_contiguous<std::int64_t>(b);
        } else {
            coded_pairs.push_back(i);
            objects[i] = {sp::as_c_contiguous(a), sp::as_c_contiguous(b)};
            base_texts.emplace_back(pairs[i].name, *objects[i][0]);
            comparison_texts.emplace_back(pairs[i].name, *objects[i][1]);
        }
    }
    if (!coded_pairs.empty()) {
        auto codes_a = sp::dataset_text_codes(base, base_texts, true);
        auto codes_b = sp::dataset_text_codes(comparison, comparison_texts, true);
        for (size_t t = 0; t < coded_pairs.size(); ++t) {
            size_t i = coded_pairs[t];
            if (!codes_a[t] || !codes_b[t]) {
                jobs[i].storage = Storage::none;
                continue;
            }
            codes[i] = {std::move(codes_a[t]), std::move(codes_b[t])};
        }
    }
    // Both sides of every text pair read side by side; the lock stays with this thread.
    std::vector<TextSide> sides(2 * pairs.size());
    std::vector<size_t> text_sides;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (jobs[i].storage != Storage::text) continue;
        for (size_t side = 0; side < 2; ++side) {
            sides[2 * i + side].coded = &*codes[i][side];
            if (objects[i][side]) sides[2 * i + side].objects = static_cast<PyObject *const *>(objects[i][side]->data());
            text_sides.push_back(2 * i + side);
        }
    }
    const PyObject *na = sp::cached_attr("pandas", "NA").ptr();
    kn::for_tasks(text_sides.size(), kn::worker_count(), [&](size_t t) { read_side(sides[text_sides[t]], na); });
    for (size_t i = 0; i < pairs.size(); ++i)
        if (jobs[i].storage == Storage::text)
            pool_texts(jobs[i], *codes[i][0], sides[2 * i].order, *codes[i][1], sides[2 * i + 1].order, prepared[i].counts);
    {
        py::gil_scoped_release release;
        kn::for_tasks(jobs.size(), kn::worker_count(), [&](size_t i) { run_job(jobs[i], prepared[i], rows, binned, ks); });
    }
    for (PreparedPair &p : prepared)
        if (p.prepared && p.categorical) kn::category_fractions(p.counts, p.na, p.nb, p.real.fa, p.real.fb);
    return prepared;
}

py::object builtin_value(kn::DriftMeasure kind, const PreparedPair &pair) {
    const std::vector<double> &fa = pair.real.fa, &fb = pair.real.fb;
    switch (kind) {
        case kn::DriftMeasure::psi:
            return sp::float64(kn::psi(fa.data(), fb.data(), fa.size()));
        case kn::DriftMeasure::jensen_shannon:
            return sp::float64(kn::jensen_shannon(fa.data(), fb.data(), fa.size()));
        case kn::DriftMeasure::kolmogorov_smirnov:
            if (pair.ks_exact_failed) drift_measures::warn_ks_exact_failed();
            return sp::float64(pair.ks_pvalue);
    }
    throw std::logic_error("not a prepared drift measure");
}

py::object edges_of(const PreparedPair &pair) { return sp::to_array(pair.real.edges); }

}  // namespace ruko::pipelines::drift_preparation
