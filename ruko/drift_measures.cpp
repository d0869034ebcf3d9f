/*
 * Wraps two-sample functions so that they return a DriftMeasure, records them in two module lists,
 * and computes the built-in ones. A call to a binned measure goes through the binning layer, then
 * the name-mapping layer, then the body. Bodies prefer a native kernel run without the GIL and
 * hand input the kernel does not take to SciPy or to a Python-level loop. The wrapping code finds
 * DriftMeasure and the lists as module attributes, so publish has to set these before it makes the
 * first built-in measure.
 */
#include "ruko/drift_measures.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kernels/drift.h"
#include "kernels/kolmogorov.h"
#include "ruko/calculation_handlers.h"
#include "ruko/custom_metrics.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"

namespace ruko::drift_measures {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {
using sp::kNaN;

py::module_ self() { return sp::import("ruko.drift_measures"); }

py::object drift_measure_record(py::object name, py::object value) { return self().attr("DriftMeasure")(name, value); }

using sp::unpack_pair;

// dict.popitem(): the keyword given last, with the interpreter's error for an empty mapping.
std::pair<py::object, py::object> pop_last(py::dict &kwargs) { return unpack_pair(kwargs.attr("popitem")()); }

// inspect.signature(f). A callable (not a bound method) that carries a Signature as
// `__signature__` has that signature, so it is read directly; anything else goes to inspect.
py::object signature_of(py::handle f) {
    // A bound method forwards attribute reads to its function, whose `__signature__` still lists
    // self; inspect drops that parameter, so methods have to go there.
    if (!py::isinstance(f, sp::cached_attr("types", "MethodType"))) {
        py::object own = py::getattr(f, "__signature__", py::none());
        if (py::isinstance(own, sp::cached_attr("inspect", "Signature"))) return own;
    }
    return sp::cached_attr("inspect", "signature")(f);
}

// Name-mapping layer: positional arguments are named after f's parameters, keywords that f
// does not name are dropped, and f receives everything by keyword.
py::object name_mapping(py::object f) {
    // The parameter analysis of the last signature read; a Signature is immutable, so it is
    // reused while f keeps showing the same Signature object.
    struct Parameters {
        // Null until the first call, so the identity test below fails then and the analysis runs.
        py::object signature;
        // Parameter names in declaration order, for naming positional arguments; `known` holds the
        // same names for the keyword test.
        py::list names;
        py::set known;
        // Whether f takes *args, in which case its positional arguments cannot all be given names.
        bool star = false;
    };
    // Shared, because the lambda's captures are const: the pointer stays fixed while the analysis
    // behind it can be replaced, and copies of the lambda use the same one.
    auto last = std::make_shared<Parameters>();
    return custom_metrics::wraps(f, "wrapped_metric", [f, last](py::args args, py::kwargs kwargs) -> py::object {
        py::object signature = signature_of(f);
        // Compared by identity, not equality. For a plain Python function inspect builds a new
        // Signature at each call, so the analysis is then repeated; the saving comes with
        // callables that carry their own.
        if (!signature.is(last->signature)) {
            // Filled aside and moved in only when complete, so a Python error midway leaves the
            // previous analysis whole.
            Parameters fresh;
            fresh.signature = signature;
            py::object var_positional = sp::cached_attr("inspect", "Parameter").attr("VAR_POSITIONAL");
            for (auto item : signature.attr("parameters").attr("values")()) {
                if (py::object(item.attr("kind")).equal(var_positional)) fresh.star = true;
                fresh.names.append(item.attr("name"));
                fresh.known.add(item.attr("name"));
            }
            *last = std::move(fresh);
        }
        const Parameters &p = *last;
        // With *args in the signature nothing is renamed or dropped: f gets the call as it came,
        // and a keyword it does not know raises its usual TypeError.
        if (p.star) {
            py::object name = f.attr("__name__");
            return drift_measure_record(name, f(*args, **kwargs));
        }
        py::dict argv;
        // Positional arguments beyond f's parameters are dropped. For f(a, b) called with (1, 2,
        // 3), count is min(2, 3) = 2 and argv becomes {a: 1, b: 2}.
        size_t count = std::min(py::len(p.names), py::len(args));
        for (size_t i = 0; i < count; ++i) argv[p.names[i]] = args[i];
        // Runs after the positional pass, so a keyword wins over a positional value for the same
        // parameter: f(a, b) called with (1, 2, b=3) gets b = 3. Only declared names pass, so a
        // **options parameter of f does not collect the other keywords.
        for (auto item : kwargs)
            if (p.known.contains(item.first)) argv[item.first] = item.second;
        // Read before f runs, so a callable without `__name__` raises before any computation. The
        // record then carries the name f has at the time of the call.
        py::object name = f.attr("__name__");
        return drift_measure_record(name, f(**argv));
    });
}

// Binning layer: the two samples are replaced by the binner's pair before the call.
py::object binning(py::object f) {
    return custom_metrics::wraps(f, "wrapped_metric", [f](py::args args, py::kwargs call_kwargs) -> py::object {
        // Another reference to the same dict, not a copy, so the pops below shorten what the
        // binner receives as options.
        py::dict kwargs(call_kwargs);
        size_t n = py::len(args);
        // With two or more positional arguments the first two are the samples. The binner and f
        // both receive all the keywords, and further positional arguments keep their places for f.
        if (n > 1) {
            py::object binner = calculation_handlers::get_histogram_calculator(py::type::of(args[0]));
            auto [first, second] = unpack_pair(binner(args[0], args[1], **kwargs));
            py::list positional(args);
            positional[0] = first;
            positional[1] = second;
            return f(*py::tuple(positional), **kwargs);
        }
        // Copied before anything is popped: f is to see every keyword, with the samples replaced,
        // while the binner gets only those left after the pops.
        py::dict argv = kwargs.attr("copy")();
        if (n == 1) {
            py::object binner = calculation_handlers::get_histogram_calculator(py::type::of(args[0]));
            // The second sample has to be the last keyword given. In m(a, number_of_bins=5,
            // new_dist=b) the pop takes new_dist, the binner is called as (a, b,
            // number_of_bins=5), and f gets the binned b under new_dist. With no keyword at all
            // popitem raises KeyError.
            auto [key, value] = pop_last(kwargs);
            auto [first, second] = unpack_pair(binner(args[0], value, **kwargs));
            argv[key] = second;
            return f(first, **argv);
        }
        if (py::len(argv) > 1) {
            // The last keyword comes off first. For m(expected_dist=a, new_dist=b), value1 is b
            // and value2 is a, so the type of b selects the binner, and each half of the result
            // goes back under the keyword its sample came from.
            auto [key1, value1] = pop_last(kwargs);
            auto [key2, value2] = pop_last(kwargs);
            py::object binner = calculation_handlers::get_histogram_calculator(py::type::of(value1));
            auto [first, second] = unpack_pair(binner(value1, value2, **kwargs));
            argv[key1] = first;
            argv[key2] = second;
        }
        // With no positional argument and fewer than two keywords there is no pair to bin, so f
        // gets the call unchanged and any complaint about a missing sample is its own.
        return f(**argv);
    });
}

void register_in(const char *registry, py::handle measure) {
    // The module attribute must stay a real list: py::list wraps an existing list without copying,
    // but would turn another sequence into a new list, and the append would then not reach the
    // module.
    py::list entries = self().attr(registry);
    if (!entries.contains(measure)) entries.append(measure);
}

py::object drift_measure(py::object f, py::object autobin) {
    // Without a function this is the decorator form with options: drift_measure(autobin=True)
    // returns a partial that takes the function next and comes back here with it.
    if (f.is_none()) {
        return sp::cached_attr("functools", "partial")(self().attr("drift_measure"), py::arg("autobin") = autobin);
    }
    // Name mapping has to be the inner layer. Options such as number_of_bins then reach the binner
    // first and are dropped afterwards if f does not name them; the other way round they would be
    // lost before the binning.
    py::object measure = name_mapping(f);
    if (py::bool_(autobin)) measure = binning(measure);
    // The outermost wrapper is registered and returned, so the list entry and the caller's
    // function are one object.
    register_in("DRIFT_MEASURES", measure);
    return measure;
}

py::object concept_drift_measure(py::object f) {
    // Only the result is wrapped, through the same DriftMeasure maker; concept measures get
    // neither the name-mapping layer nor the binning layer of this file.
    py::object measure = custom_metrics::named_result(f, drift_measure_record);
    register_in("CONCEPT_DRIFT_MEASURES", measure);
    return measure;
}

// ------------------------------------------------------------------ measure bodies

py::object sub_psi(py::handle e, py::handle a) {
    // Python's float() does the conversion, so ints and numpy scalars are accepted too. For e =
    // 0.5 and a = 0.25 the term is 0.25 * ln 2, about 0.173; for e = 0.2 and a = 0 it is 0.1999 *
    // ln 2000, about 1.52.
    return sp::float64(kn::psi_term(py::float_(py::reinterpret_borrow<py::object>(e)).cast<double>(),
                                    py::float_(py::reinterpret_borrow<py::object>(a)).cast<double>()));
}

py::object psi(py::object expected, py::object actual) {
    py::ssize_t n = py::len(expected);
    // An empty distribution on either side gives None rather than a number, and this is decided
    // before any conversion.
    if (n == 0 || py::len(actual) == 0) return py::none();
    auto pair = sp::real_vectors(expected, actual, false);
    // The length of `expected` rules: a longer `actual` is read only up to n. A shorter one must
    // not reach the kernel, which would read past its end; it goes to the loop below, where
    // indexing raises the sequence's own error.
    if (pair && pair->second.size() >= n) {
        const double *e = pair->first.data(), *a = pair->second.data();
        // The data pointers are taken while the GIL is still held, and `pair` keeps both arrays
        // alive while the kernel runs without it.
        double total = sp::without_gil([&] { return kn::psi(e, a, static_cast<size_t>(n)); });
        return sp::float64(total);
    }
    // Any other sequence: term by term, indexing the new distribution at every position.
    py::list terms;
    for (py::ssize_t i = 0; i < n; ++i) terms.append(sub_psi(expected[py::int_(i)], actual[py::int_(i)]));
    return sp::numpy().attr("sum")(terms);
}

// SciPy normalises a float32 vector in float32; only its own routine gives those values.
bool single_precision(const py::array &a) { return sp::dtype_kind(a) == 'f' && a.itemsize() == 4; }

py::object jensen_shannon_distance(py::object p, py::object q) {
    py::array pa = sp::as_array(p), qa = sp::as_array(q);
    // One float32 side is enough to leave the kernel out. SciPy is given the caller's objects, not
    // the converted arrays.
    if (single_precision(pa) || single_precision(qa))
        return sp::cached_attr("scipy.spatial.distance", "jensenshannon")(p, q);
    if (auto pair = sp::real_vectors(pa, qa, true)) {
        double value = sp::without_gil([&] {
            return kn::jensen_shannon(pair->first.data(), pair->second.data(), static_cast<size_t>(pair->first.size()));
        });
        return sp::float64(value);
    }
    // Input that does not form two real vectors is SciPy's to answer, so its result or its error
    // is what the caller sees.
    return sp::cached_attr("scipy.spatial.distance", "jensenshannon")(p, q);
}

py::object jensen_shannon(py::object p, py::object q) {
    // Differs from the concept measure jensen_shannon_distance only here: an empty distribution
    // gives None instead of being computed.
    if (py::len(p) == 0 || py::len(q) == 0) return py::none();
    return jensen_shannon_distance(p, q);
}

py::object kl_divergence(py::object p, py::object q) {
    if (auto pair = sp::real_vectors(p, q, true)) {
        double value = sp::without_gil([&] {
            return kn::relative_entropy(pair->first.data(), pair->second.data(), static_cast<size_t>(pair->first.size()));
        });
        return sp::float64(value);
    }
    // Called with two arguments, SciPy's entropy is the relative entropy of p with respect to q,
    // so both paths compute the same quantity.
    return sp::cached_attr("scipy.stats", "entropy")(p, q);
}

// Both samples as float64 arrays sorted by numpy (NaN last), when they are real vectors.
std::optional<std::pair<sp::Doubles, sp::Doubles>> sorted_pair(py::handle a, py::handle b) {
    auto pair = sp::real_vectors(a, b, false);
    if (!pair) return std::nullopt;
    // numpy.sort returns a new array, so the caller's samples keep their order.
    py::object sort = sp::cached_attr("numpy", "sort");
    return std::make_pair(sp::as_contiguous<double>(sort(pair->first)), sp::as_contiguous<double>(sort(pair->second)));
}

py::object earth_mover_distance(py::object u, py::object v) {
    auto pair = sorted_pair(u, v);
    // The kernel takes sorted, non-empty samples. An empty side goes to SciPy with the original
    // arguments and gets SciPy's error.
    if (pair && pair->first.size() > 0 && pair->second.size() > 0) {
        double value = sp::without_gil([&] {
            return kn::wasserstein_sorted(pair->first.data(), static_cast<size_t>(pair->first.size()), pair->second.data(),
                                          static_cast<size_t>(pair->second.size()));
        });
        return sp::float64(value);
    }
    return sp::cached_attr("scipy.stats", "wasserstein_distance")(u, v);
}

}  // namespace

double ks_two_sided_pvalue(double d, size_t n1, size_t n2) {
    bool exact_failed = false;
    double p = sp::without_gil([&] { return kn::ks_two_sided_pvalue(d, n1, n2, exact_failed); });
    // The kernel only sets a flag, because it runs without the GIL; the warning calls into Python
    // and so has to wait until the GIL is held again.
    if (exact_failed) warn_ks_exact_failed();
    return p;
}

void warn_ks_exact_failed() {
    // Native functions have no Python frame, so level 3 points two frames above the innermost
    // Python one. Under a filter that turns warnings into errors this throws, and the p-value is
    // not returned.
    sp::cached_attr("warnings", "warn")("ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.",
                                        sp::cached_attr("builtins", "RuntimeWarning"), 3);
}

namespace {
// Text samples (every value of both a str, as numpy reads them, or missing) as the sorted float
// codes of one sorted factorisation of both, NaN where a value is missing: the statistic sees
// only the order of the values, which the codes keep, and a missing value makes the p-value NaN
// as it does for numbers. Anything else (mixed objects) is left to SciPy.
std::optional<std::pair<sp::Doubles, sp::Doubles>> sorted_text_codes(py::handle a, py::handle b) {
    py::array x = sp::as_array(a), y = sp::as_array(b);
    auto textual = [](const py::array &v) {
        char kind = sp::dtype_kind(v);
        return v.ndim() == 1 && (kind == 'U' || kind == 'O');
    };
    if (!textual(x) || !textual(y)) return std::nullopt;
    py::object np = sp::numpy();
    // Both samples are ranked together so that a string has the same code on either side; separate
    // rankings could not be compared. For ["b", "a"] and ["c", None] the codes are 1, 0, 2 and a
    // negative one, which gives the sides [0, 1] and [2, NaN].
    auto ranks = sp::text_ranks(sp::as_array(
        np.attr("concatenate")(py::make_tuple(x.attr("astype")("object"), y.attr("astype")("object")))));
    if (!ranks) return std::nullopt;
    auto side = [&](py::ssize_t from, py::ssize_t to) {
        sp::Doubles out(to - from);
        const std::int32_t *c = ranks->codes.data();
        double *v = out.mutable_data();
        for (py::ssize_t i = from; i < to; ++i) v[i - from] = c[i] < 0 ? sp::kNaN : static_cast<double>(c[i]);
        // Plain < is not a valid ordering for std::sort once NaN is present. This comparison puts
        // NaN after every number, as numpy does, and ks_pvalue relies on that when it looks at the
        // last element only.
        std::sort(v, v + (to - from), [](double p, double q) { return p < q || (!std::isnan(p) && std::isnan(q)); });
        return out;
    };
    // The joint codes are cut where they were concatenated: the first x.size() belong to x, the
    // rest to y.
    return std::make_pair(side(0, x.size()), side(x.size(), x.size() + y.size()));
}

// Samples of which at least one is an array of general objects holding only numbers (a column
// of a table with a text column), sorted as float64: SciPy fails on such arrays where they hold
// NaN or nothing, where the measure gives NaN.
std::optional<std::pair<sp::Doubles, sp::Doubles>> sorted_object_numbers(py::handle a, py::handle b) {
    auto numbers = [](py::handle sample) -> std::optional<sp::Doubles> {
        py::array v = sp::as_array(sample);
        // Each sample is judged by itself, so an ordinary numeric array may stand beside an array
        // of objects; one unusable side rejects the pair.
        if (sp::is_real_vector(v)) return sp::as_doubles(v);
        return sp::object_numbers(v);
    };
    auto x = numbers(a), y = numbers(b);
    if (!x || !y) return std::nullopt;
    py::object sort = sp::cached_attr("numpy", "sort");
    return std::make_pair(sp::as_contiguous<double>(sort(*x)), sp::as_contiguous<double>(sort(*y)));
}

// Whether a sample is empty or every value of it is missing (NaN, None, pd.NA).
bool holds_no_value(py::handle sample) {
    return py::len(sample) == 0 || sp::truthy(sp::cached_attr("pandas", "isna")(sample).attr("all")());
}

py::object ks_pvalue(py::object expected, py::object actual) {
    // Each conversion is tried only if the one before gave nothing: real vectors, then text, then
    // objects holding numbers. All of them return float64 sorted with NaN last, so the code after
    // them need not know which one applied.
    auto pair = sorted_pair(expected, actual);
    if (!pair) pair = sorted_text_codes(expected, actual);
    if (!pair) pair = sorted_object_numbers(expected, actual);
    if (!pair) {
        // A side without values (a column missing throughout one dataset) gives NaN, as SciPy
        // gives it for numbers but fails to beside a sample of objects.
        if (holds_no_value(expected) || holds_no_value(actual)) return sp::nan64();
        // Element 1 of SciPy's result is the p-value; element 0 is the statistic.
        return sp::cached_attr("scipy.stats", "ks_2samp")(expected, actual)[py::int_(1)];
    }
    // Since NaN sorts last, one look at each final element finds any missing value. The sizes must
    // be tested first, because n - 1 on an unsigned zero would wrap round.
    auto n1 = static_cast<size_t>(pair->first.size()), n2 = static_cast<size_t>(pair->second.size());
    // SciPy answers empty samples and NaN with NaN.
    if (n1 == 0 || n2 == 0 || std::isnan(pair->first.data()[n1 - 1]) || std::isnan(pair->second.data()[n2 - 1]))
        return sp::nan64();
    // The statistic is the largest gap between the two empirical distribution functions. For [1,
    // 2] and [2, 3] they stand at 0.5 and 0 at the value 1, and at 1 and 0.5 at the value 2, so d
    // = 0.5.
    double d = sp::without_gil([&] { return kn::ks_statistic(pair->first.data(), n1, pair->second.data(), n2); });
    return sp::float64(ks_two_sided_pvalue(d, n1, n2));
}

py::object kolmogorov_smirnov(py::object expected, py::object actual) {
    // A handler found for the type of `expected` replaces the whole computation, whatever the type
    // of `actual`. Its result must be indexable with the p-value at position 1, as SciPy's is.
    py::object handler = calculation_handlers::get_calculation_handler(py::str("ks_2samp"), py::type::of(expected));
    if (!handler.is_none()) return handler(expected, actual)[py::int_(1)];
    return ks_pvalue(expected, actual);
}

sp::FunctionSpec measure_spec(const std::string &name, const std::string &module, const std::string &doc) {
    py::object list_float = sp::cached_attr("typing", "List")[py::type::of(py::float_())];
    // The body made in publish reads its arguments by these two parameter names, so a rename has
    // to be made in both places.
    return {name, module, "", doc,
            sp::signature({{"expected_dist", sp::no_default(), sp::Kind::positional_or_keyword, list_float},
                           {"new_dist", sp::no_default(), sp::Kind::positional_or_keyword, list_float}},
                          py::type::of(py::float_()))};
}
}  // namespace

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    py::object callable = sp::cached_attr("typing", "Callable");
    // The explicit module name lets pickle find the class again by module and name; without it
    // namedtuple would guess the module from the calling frame.
    m.attr("DriftMeasure") = sp::cached_attr("collections", "namedtuple")("DriftMeasure", py::make_tuple("name", "value"),
                                                                            py::arg("module") = module);
    m.attr("DRIFT_MEASURES") = py::list();
    m.attr("CONCEPT_DRIFT_MEASURES") = py::list();

    const char *registration_doc =
        "Make an arbitrary function return a DriftMeasure named tuple whose name is the function's name and whose "
        "value is its return value.";
    // Adds the binning layer alone: the result is neither named nor registered.
    sp::def(m,
            {"binarguments", module, "",
             "Wrap a measure so that its two samples are first binned into matching distributions by the binning "
             "function registered for the type of the first sample.",
             sp::signature({{"custom_measure_callable"}})},
            [](const sp::Args &a) { return binning(a["custom_measure_callable"]); });
    // The function defaults to None so that the decorator can also be used with options only.
    sp::def(m,
            {"drift_measure", module, "", registration_doc,
             sp::signature({{"custom_measure_callable", py::none(), sp::Kind::positional_or_keyword, callable},
                            {"autobin", py::bool_(false), sp::Kind::keyword_only, py::type::of(py::bool_())}},
                           callable)},
            [](const sp::Args &a) { return drift_measure(a["custom_measure_callable"], a["autobin"]); });
    sp::def(m,
            {"concept_drift_measure", module, "", registration_doc,
             sp::signature({{"f", sp::no_default(), sp::Kind::positional_or_keyword, callable}}, callable)},
            [](const sp::Args &a) { return concept_drift_measure(a["f"]); });

    sp::def(m, {"sub_psi", module, "", "One term of the population stability index: (e - a) * ln(e / a), an exact zero on either side standing as 0.0001.",
                sp::signature({{"e_perc"}, {"a_perc"}})},
            [](const sp::Args &a) { return sub_psi(a["e_perc"], a["a_perc"]); });
    sp::def(m, {"scale_range", module, "", "Map the array linearly, in place, so that its smallest value becomes min and its largest max; returns the same array.",
                sp::signature({{"input"}, {"min"}, {"max"}})},
            [](const sp::Args &a) { return calculation_handlers::scale_range(a["input"], a["min"], a["max"]); });
    sp::def(m, {"created_expected_new_histogram", module, "",
                "Bin two samples into distributions over the same bins or categories (the default binning, for direct calls).",
                sp::signature({{"expected_dist"}, {"new_dist"}, {"number_of_bins", py::none()}, {"bucket_type", py::str("bins")},
                               {"is_categorical", py::bool_(false)}, {"breakpoints", py::none()},
                               {"kwargs", sp::no_default(), sp::Kind::var_keyword}})},
            [](const sp::Args &a) -> py::object {
                // Keywords collected in kwargs are accepted but not passed on.
                return calculation_handlers::default_histogram(a["expected_dist"], a["new_dist"], a["number_of_bins"],
                                                               a["bucket_type"], a["is_categorical"], a["breakpoints"]);
            });

    sp::def(m, {"_kolmogorov_sf", module, "", "P(D_n >= d) for the two-sided one-sample Kolmogorov-Smirnov statistic of n values.",
                sp::signature({{"d"}, {"n"}})},
            [](const sp::Args &a) -> py::object {
                double d = a.get<double>("d");
                auto n = a.get<long long>("n");
                // Checked here so that a bad n becomes a Python ValueError before the kernel is
                // entered.
                if (n < 1) throw py::value_error("n must be at least 1");
                // The kernel takes n first, while the published function takes d first.
                return sp::float64(sp::without_gil([&] { return kn::kolmogorov_sf(n, d); }));
            });

    sp::def(m, {"_kolmogorov_sf_bounds", module, "",
                "Bounds (lo, hi) on _kolmogorov_sf(d, n) where computing it is costly, else None.",
                sp::signature({{"d"}, {"n"}})},
            [](const sp::Args &a) -> py::object {
                double lo = 0, hi = 0;
                // lo and hi are used only when the kernel reports success; otherwise the answer is
                // None and the zeros are not seen.
                if (!kn::kolmogorov_sf_bounds(a.get<long long>("n"), a.get<double>("d"), lo, hi)) return py::none();
                return py::make_tuple(lo, hi);
            });

    sp::def(m, {"_ks_pvalue_by_limit", module, "",
                "The two-sample Kolmogorov-Smirnov p-value of statistic d for sizes n1, n2 as far as a comparison with "
                "limit needs it: inf where certainly above limit (maximize false), -inf where certainly below (maximize "
                "true), else the p-value.",
                sp::signature({{"d"}, {"n1"}, {"n2"}, {"limit"}, {"maximize"}})},
            [](const sp::Args &a) -> py::object {
                // Read as signed numbers so that a negative size is refused here; converted
                // straight to size_t it would become a huge one.
                auto n1 = a.get<long long>("n1"), n2 = a.get<long long>("n2");
                if (n1 < 1 || n2 < 1) throw py::value_error("n1 and n2 must be at least 1");
                double d = a.get<double>("d"), limit = a.get<double>("limit");
                bool maximize = a.get<bool>("maximize"), failed = false;
                auto u1 = static_cast<size_t>(n1), u2 = static_cast<size_t>(n2);
                // An infinite result keeps the outcome of the comparison: with maximize false,
                // limit 0.05 and a p-value certainly above it, inf is just as far from being below
                // the limit. The value is therefore fit for that comparison only, not for
                // reporting.
                return sp::float64(sp::without_gil([&] {
                    return maximize ? kn::ks_two_sided_pvalue_from(d, u1, u2, limit, failed)
                                    : kn::ks_two_sided_pvalue_upto(d, u1, u2, limit, failed);
                }));
            });

    // The built-in measures, made from the registry's entries in its order.
    auto computation = [](kn::DriftMeasure kind) -> py::object (*)(py::object, py::object) {
        // A new enumerator needs a case here. Without one the lookup yields nullptr, which shows
        // only when the published measure is called.
        switch (kind) {
            case kn::DriftMeasure::psi: return psi;
            case kn::DriftMeasure::jensen_shannon: return jensen_shannon;
            case kn::DriftMeasure::kolmogorov_smirnov: return kolmogorov_smirnov;
        }
        return nullptr;
    };
    auto concept_computation = [](kn::ConceptMeasure kind) -> py::object (*)(py::object, py::object) {
        switch (kind) {
            case kn::ConceptMeasure::earth_mover_distance: return earth_mover_distance;
            case kn::ConceptMeasure::jensen_shannon_distance: return jensen_shannon_distance;
            case kn::ConceptMeasure::kl_divergence: return kl_divergence;
        }
        return nullptr;
    };
    // Registration appends, so the table's order becomes the order of both module lists.
    for (const builtins::Entry &entry : builtins::table()) {
        py::object (*compute)(py::object, py::object) = nullptr;
        // The kernel variant decides which set of computations applies; an entry that holds
        // neither kind is not published from here.
        if (auto kind = std::get_if<kn::DriftMeasure>(&entry.kernel)) compute = computation(*kind);
        else if (auto concept_kind = std::get_if<kn::ConceptMeasure>(&entry.kernel)) compute = concept_computation(*concept_kind);
        else continue;
        // `compute` is captured by value, since the function outlives this pass of the loop.
        py::object body = sp::make_function(measure_spec(entry.name, module, entry.doc), [compute](const sp::Args &a) {
            return compute(a["expected_dist"], a["new_dist"]);
        });
        // The binned measures bin their samples first; the test and the concept measures take them raw.
        py::object function = entry.kind == builtins::Kind::concept_drift
                                  ? concept_drift_measure(body)
                                  : drift_measure(body, py::bool_(entry.kernel != builtins::Kernel{kn::DriftMeasure::kolmogorov_smirnov}));
        // The module gets the wrapped function. The bare body, which returns a plain value and
        // does no binning, is handed only to published.
        m.attr(entry.name) = function;
        builtins::published(entry, function, body);
    }
}

std::optional<kn::DriftMeasure> builtin_drift_measure(py::handle measure) {
    return builtins::kernel_of<kn::DriftMeasure>(measure);
}

std::optional<kn::ConceptMeasure> builtin_concept_measure(py::handle measure) {
    return builtins::kernel_of<kn::ConceptMeasure>(measure);
}

// The result of entry_of is dereferenced unchecked, so the kind must have an entry.
py::object builtin_name(kn::DriftMeasure kind) { return builtins::reported_name(*builtins::entry_of(kind)); }

py::object builtin_name(kn::ConceptMeasure kind) { return builtins::reported_name(*builtins::entry_of(kind)); }

}  // namespace ruko::drift_measures
