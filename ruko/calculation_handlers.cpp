/*
 * Turns two samples into two distributions over shared bins or shared categories, and publishes
 * the Python functions and tables through which other handlers are registered and found by data
 * type. default_histogram tries the compiled routes first; each returns None for input it does not
 * take, and control then passes on to numpy or to counting with Python's own equality. A compiled
 * route therefore has to agree with the route behind it, or results would depend on the dtype of
 * the samples. The handler tables are attributes of the Python module, so publish must have run
 * before a handler is registered or looked up.
 */
#include "ruko/calculation_handlers.h"

#include "kernels/binning.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"
#include "ruko/support/values.h"

namespace ruko::calculation_handlers {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {
// The tables are read off the module at each use, so one that Python code has rebound is the one
// the next lookup sees.
py::module_ self() { return sp::import("ruko.calculation_handlers"); }

// ------------------------------------------------------------------ numeric binning

// Calls `body.template operator()<T>()` for the numpy dtype of `a` when it is one of the fixed
// width integer or 32/64-bit floating types; returns false for any other dtype.
template <typename Body> bool with_numeric_type(const py::dtype &dt, Body &&body) {
    // Kind and item size in bytes together pick the type: kind 'i' with size 4 runs the body for
    // int32. The body runs at most once, and not at all when the result is false.
    char kind = dt.kind();
    auto size = dt.itemsize();
    if (kind == 'f') {
        if (size == 8) { body.template operator()<double>(); return true; }
        if (size == 4) { body.template operator()<float>(); return true; }
        // Half and extended precision floats end here, which sends the caller to numpy.
        return false;
    }
    if (kind == 'i') {
        switch (size) {
            case 8: body.template operator()<std::int64_t>(); return true;
            case 4: body.template operator()<std::int32_t>(); return true;
            case 2: body.template operator()<std::int16_t>(); return true;
            case 1: body.template operator()<std::int8_t>(); return true;
        }
    }
    if (kind == 'u') {
        switch (size) {
            case 8: body.template operator()<std::uint64_t>(); return true;
            case 4: body.template operator()<std::uint32_t>(); return true;
            case 2: body.template operator()<std::uint16_t>(); return true;
            case 1: body.template operator()<std::uint8_t>(); return true;
        }
    }
    // Booleans (kind 'b') come here too, as does an integer kind whose size matched no case.
    return false;
}

// Fractions of one sample over the edges: a float64 array, or the empty list for no values.
py::object sample_fractions(const py::array &sample, const std::vector<double> &edges) {
    // Leaving early avoids a division by a sample size of zero. The result is a list here and an
    // array otherwise, as in numeric_numpy.
    if (sample.size() == 0) return py::list();
    auto values = sp::as_doubles(sample);
    // Bins lie between neighbouring edges, so 11 edges give 10 fractions. The test keeps the
    // unsigned size() - 1 from wrapping around when there are no edges.
    std::vector<double> out(edges.size() > 1 ? edges.size() - 1 : 0);
    {
        // The inner block ends before to_array, which creates a Python object and so needs the GIL
        // held again.
        py::gil_scoped_release release;
        kn::histogram_fractions(values.data(), static_cast<size_t>(values.size()), edges.data(), edges.size(), out.data());
    }
    return sp::to_array(out);
}

// The numeric path without the library: returns None when the inputs need numpy's own
// handling (unusual dtypes or unordered breakpoints).
py::object numeric_fast(const py::array &expected, const py::array &actual, long bins, py::object bucket_type,
                        py::object breakpoints) {
    // The edges come either from the caller's breakpoints, taken as they are with bucket_type and
    // bins ignored, or from both samples pooled. The two samples are then binned over the same
    // edges, which is what makes their fractions comparable entry by entry.
    std::vector<double> edges;
    if (!breakpoints.is_none()) {
        py::array given = sp::as_array(breakpoints);
        if (given.ndim() != 1 || !sp::is_real_vector(given) || !sp::is_real_vector(expected) || !sp::is_real_vector(actual))
            return py::none();
        auto e = sp::as_doubles(given);
        edges.assign(e.data(), e.data() + e.size());
    } else {
        if (!sp::is_real_vector(expected) || !sp::is_real_vector(actual)) return py::none();
        // The joint dtype is the one a concatenation of the two would have: int32 with float32
        // gives float64. Both samples are converted to it below, so the edges are computed in the
        // same type as on the numpy path.
        py::dtype pooled = sp::cached_attr("numpy", "result_type")(expected, actual);
        std::vector<double> grid = kn::percentage_grid(bins);
        bool by_bins = py::str("bins").equal(bucket_type);
        bool by_quantiles = py::str("quantiles").equal(bucket_type);
        if (!by_bins && !by_quantiles) {
            // Any bucket_type other than "bins" and "quantiles" uses the percentage grid itself as
            // edges, which suits values that already lie between 0 and 100.
            edges = grid;
        } else {
            bool handled = with_numeric_type(pooled, [&]<typename T>() {
                auto a = sp::as_contiguous<T>(expected);
                auto b = sp::as_contiguous<T>(actual);
                // Declared after a and b, so it is destroyed first: the GIL is held again by the
                // time the two arrays drop their references.
                py::gil_scoped_release release;
                auto na = static_cast<size_t>(a.size()), nb = static_cast<size_t>(b.size());
                edges = by_bins ? kn::equal_width_edges<T>(a.data(), na, b.data(), nb, grid)
                                : kn::quantile_edges<T>(a.data(), na, b.data(), nb, grid);
            });
            if (!handled) return py::none();
        }
    }
    // np.histogram refuses edges that decrease, so such input is left to the numpy path and the
    // caller gets numpy's own error.
    if (!kn::edges_are_ordered(edges.data(), edges.size())) return py::none();
    return py::make_tuple(sample_fractions(expected, edges), sample_fractions(actual, edges));
}

// The numeric path through numpy, step for step.
py::tuple numeric_numpy(py::object expected, py::object actual, py::object combined, py::object bins,
                        py::object bucket_type, py::object breakpoints) {
    py::module_ np = sp::numpy();
    if (breakpoints.is_none()) {
        // For 4 bins this is arange(0, 5) / 4 * 100, that is 0, 25, 50, 75, 100: one more edge
        // than bins.
        py::object grid = np.attr("arange")(0, bins + py::int_(1)) / bins * py::int_(100);
        if (py::str("bins").equal(bucket_type)) {
            // scale_range overwrites the grid, which is harmless because the grid was made for
            // this call. With pooled values from 10 to 30 and 4 bins the edges become 10, 15, 20,
            // 25, 30.
            breakpoints = scale_range(grid, np.attr("min")(combined), np.attr("max")(combined));
        } else if (py::str("quantiles").equal(bucket_type)) {
            py::list stacked;
            for (auto g : grid) stacked.append(np.attr("percentile")(combined, g));
            breakpoints = np.attr("stack")(stacked);
        } else {
            breakpoints = grid;
        }
    }
    // Counts are divided by the whole sample size, not by the number of values that fell into
    // bins. With breakpoints 0, 2.5, 5 the sample 1, 2, 3, 99 gives 0.5 and 0.25, which sum to
    // 0.75 because 99 lies in no bin.
    auto side = [&](py::object sample) -> py::object {
        py::ssize_t n = py::len(sample);
        if (n == 0) return py::list();
        py::object counts = np.attr("histogram")(sample, breakpoints)[py::int_(0)];
        return counts / py::int_(n);
    };
    return py::make_tuple(side(expected), side(actual));
}

// An object array whose items are all real numbers (missing values as NaN or None) as float64;
// any other array unchanged.
py::array real_objects(const py::array &a) {
    if (sp::dtype_kind(a) != 'O') return a;
    // Missing items are skipped when the kind is inferred, so a column of integers with a None in
    // it still counts as "integer". An array of nothing but missing items is "empty" and becomes
    // all NaN.
    py::object infer = sp::cached_attr("pandas.api.types", "infer_dtype")(a, py::arg("skipna") = true);
    std::string kind = py::str(infer);
    // Text, booleans held as objects and mixtures with other types keep their object dtype.
    if (kind != "floating" && kind != "integer" && kind != "mixed-integer-float" && kind != "empty") return a;
    return sp::as_array(sp::numpy().attr("asarray")(a, py::arg("dtype") = "float64"));
}

// ------------------------------------------------------------------ categorical counting

py::object categorical_fast(const py::array &expected, const py::array &actual) {
    if (!sp::is_real_vector(expected) || !sp::is_real_vector(actual)) return py::none();
    // The joint dtype picks the counting type. Joining int64 with uint64 gives float64, so integer
    // samples can also reach the exactness test below, where 2**53 + 1 would otherwise be merged
    // with 2**53.
    py::dtype pooled = sp::cached_attr("numpy", "result_type")(expected, actual);
    std::vector<double> fa, fb;
    auto run = [&]<typename T>() {
        auto a = sp::as_contiguous<T>(expected);
        auto b = sp::as_contiguous<T>(actual);
        py::gil_scoped_release release;
        kn::categorical_fractions<T>(a.data(), static_cast<size_t>(a.size()), b.data(), static_cast<size_t>(b.size()), fa, fb);
    };
    char kind = pooled.kind();
    // Joined into floats, a 64-bit integer beyond 2**53 changes value and no longer equals its
    // own category; only the counting by the interpreter's equality keeps that rule.
    if (kind == 'f' && (!sp::exact_as_doubles(expected) || !sp::exact_as_doubles(actual))) return py::none();
    // Narrower types are widened, so three instantiations are enough. Unsigned values keep their
    // own because those above 2**63 - 1 do not fit int64.
    if (kind == 'f') run.template operator()<double>();
    else if (kind == 'b' || kind == 'i') run.template operator()<std::int64_t>();
    else if (kind == 'u') run.template operator()<std::uint64_t>();
    else return py::none();
    return py::make_tuple(sp::to_list(fa), sp::to_list(fb));
}

// Text or object samples: pandas.factorize numbers the pooled values in order of first
// appearance with the interpreter's equality, as the counting below would. Samples with a
// missing value (None, NaN) keep the counting, whose NaN and None rules differ.
py::object categorical_factorized(py::handle expected_dist, py::handle new_dist, const py::array &expected,
                                  const py::array &actual, py::object combined) {
    auto textual = [](const py::array &a) { char k = sp::dtype_kind(a); return k == 'U' || k == 'O'; };
    if (!textual(expected) || !textual(actual)) return py::none();
    if (!sp::holds_own_values(expected_dist, expected) || !sp::holds_own_values(new_dist, actual)) return py::none();
    // combined holds the expected values first, so the first na codes belong to that sample and
    // the nb after them to the other. Categories are numbered over both, which gives the two
    // results the same order.
    sp::Codes c = sp::factorize(combined);
    if (c.has_missing) return py::none();
    auto na = static_cast<size_t>(expected.size()), nb = static_cast<size_t>(actual.size());
    std::vector<double> fa, fb;
    sp::without_gil([&] { kn::code_fractions(c.codes.data(), na, nb, c.categories, fa, fb); });
    return py::make_tuple(sp::to_list(fa), sp::to_list(fb));
}

// Counting with the interpreter's own equality, for any element type.
py::tuple categorical_python(py::object expected, py::object actual, py::object combined) {
    // Values must be hashable to be counted. The keys of the pooled counter set the category order
    // for both results, since a dict iterates in insertion order, here the order of first
    // appearance.
    py::object counter = sp::cached_attr("collections", "Counter");
    py::object expected_counts = counter(expected);
    py::object actual_counts = counter(actual);
    py::object combined_counts = counter(combined);
    for (auto key : combined_counts) {
        if (!expected_counts.contains(key)) expected_counts[key] = 0;
        if (!actual_counts.contains(key)) actual_counts[key] = 0;
    }
    auto side = [&](py::object sample, py::object counts) {
        py::list out;
        py::ssize_t n = py::len(sample);
        if (n == 0) return out;
        // With b, a as expected and b, c as actual the keys are b, a, c, so the sides are 0.5,
        // 0.5, 0 and 0.5, 0, 0.5. A category that one side lacks still takes its place, as 0.
        for (auto key : combined_counts) out.append(py::object(counts[key]) / py::int_(n));
        return out;
    };
    return py::make_tuple(side(expected, expected_counts), side(actual, actual_counts));
}
}  // namespace

py::object get_calculation_handler(py::handle calculation_name, py::handle atype) {
    // The outer table is a defaultdict, so asking for an unknown calculation name adds an empty
    // dict under it, and the get that follows returns None instead of raising.
    py::object inner = self().attr("GENERIC_CALCULATION_HANDLERS")[calculation_name];
    return inner.attr("get")(atype);
}

py::object get_histogram_calculator(py::handle atype) {
    // The fallback is read from the module too, so a replaced default_histogram_handler is used
    // for types without an entry of their own.
    return self().attr("HISTOGRAM_CALCULATION_HANDLERS").attr("get")(atype, self().attr("default_histogram_handler"));
}

// Shifts the smallest value to 0, stretches, then shifts to min. Mapping 2, 4, 6 onto 10 to 20
// goes through 0, 2, 4, then the factor 10 / 4 = 2.5 gives 0, 5, 10, and adding min gives 10, 15,
// 20.
py::object scale_range(py::object input, py::object min, py::object max) {
    py::module_ np = sp::numpy();
    sp::add_in_place(input, sp::negative(np.attr("min")(input)));
    py::object span = sp::subtract(max, min);
    // This must follow the shift, because only then is the largest value the width of the input.
    // The input needs at least two distinct values, since the width is the divisor.
    py::object factor = sp::divide(span, np.attr("max")(input));
    sp::multiply_in_place(input, factor);
    sp::add_in_place(input, min);
    return input;
}

py::tuple default_histogram(py::object expected, py::object actual, py::object number_of_bins, py::object bucket_type,
                            py::object is_categorical, py::object breakpoints) {
    py::array ea = sp::as_array(expected);
    py::array aa = sp::as_array(actual);
    bool vectors = ea.ndim() == 1 && aa.ndim() == 1;
    // Two empty samples have no range and no bin count: both distributions are empty.
    if (vectors && ea.size() == 0 && aa.size() == 0) return py::make_tuple(py::list(), py::list());
    bool categorical = py::bool_(is_categorical);
    if (categorical) {
        if (vectors) {
            py::object fast = categorical_fast(ea, aa);
            if (!fast.is_none()) return fast;
        }
        // Pooling copies both samples, so it waits until the compiled numeric count has declined.
        py::object combined = sp::cached_attr("numpy", "concatenate")(py::make_tuple(expected, actual));
        if (vectors) {
            py::object factorized = categorical_factorized(expected, actual, ea, aa, combined);
            if (!factorized.is_none()) return factorized;
            // Every float NaN of object samples is one missing value, counted as one category.
            std::vector<py::array> one = sp::one_nan_object({ea, aa});
            if (!one[0].is(ea) || !one[1].is(aa)) {
                expected = one[0];
                actual = one[1];
                // A dict finds a NaN key by object identity. The pooled array has to be rebuilt
                // from the new arrays, or its old NaN objects would match no key on either side
                // and be counted as 0.
                combined = sp::cached_attr("numpy", "concatenate")(py::make_tuple(expected, actual));
            }
        }
        return categorical_python(expected, actual, combined);
    }
    // The default count comes from the pooled size, so it does not depend on which sample is
    // passed first. For vectors that size is at least 1, as two empty ones have already returned.
    if (number_of_bins.is_none() && breakpoints.is_none()) {
        number_of_bins = py::int_(kn::sturges_bins(static_cast<size_t>(ea.size() + aa.size())));
    }
    // A whole bin count (int or numpy integer) takes the native path; other numbers go to numpy.
    long bins = 0;
    bool whole = false;
    // With breakpoints given the bin count is neither checked nor used, and bins stays 0.
    if (breakpoints.is_none()) {
        // A bool also works as an index in Python, so it is excluded by name and takes the route
        // of the other numbers.
        if (sp::is_index(number_of_bins) && !py::isinstance<py::bool_>(number_of_bins)) {
            bins = sp::cast<long>(number_of_bins, "number_of_bins");
            whole = true;
        }
        // The grid divides by the bin count and needs at least one bin.
        if ((whole && bins < 1) || (!whole && !(py::float_(number_of_bins).cast<double>() >= 1)))
            sp::raise_value_error("number_of_bins must be a positive integer");
    }
    if (vectors) {
        // numpy's histogram of an object array puts missing and out-of-range values into bins;
        // samples of numbers held as objects (a column of a mixed table) are binned as floats.
        ea = real_objects(ea);
        aa = real_objects(aa);
        // The converted arrays replace the arguments too, so the numpy path and the concatenation
        // below work on the same floats as the compiled path.
        expected = ea;
        actual = aa;
    }
    // Breakpoints stand in for a whole bin count here, since numeric_fast then takes its edges
    // from them.
    if (vectors && (whole || !breakpoints.is_none())) {
        py::object fast = numeric_fast(ea, aa, bins, bucket_type, breakpoints);
        if (!fast.is_none()) return fast;
    }
    py::object combined = sp::cached_attr("numpy", "concatenate")(py::make_tuple(expected, actual));
    return numeric_numpy(expected, actual, combined, number_of_bins, bucket_type, breakpoints);
}

void publish(py::module_ m) {
    m.attr("__doc__") = "Abstract away calculation details";
    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = py::dict();
    // With dict as the default factory, the first registration under a new calculation name needs
    // no setup.
    m.attr("GENERIC_CALCULATION_HANDLERS") =
        sp::cached_attr("collections", "defaultdict")(sp::builtin("dict"));
    py::object any = sp::typing("Any");
    py::object callable = sp::typing("Callable");
    std::string module = m.attr("__name__").cast<std::string>();

    sp::def(m,
            {"register_histogram_handler", "", "", "Register a binning function for two samples of the given data type.",
             sp::signature({{"atype", sp::no_default(), sp::Kind::positional_or_keyword, any},
                            {"handler", sp::no_default(), sp::Kind::positional_or_keyword, callable}})},
            [](const sp::Args &a) -> py::object {
                // A later registration for the same type replaces the earlier one.
                self().attr("HISTOGRAM_CALCULATION_HANDLERS")[a["atype"]] = a["handler"];
                return py::none();
            });

    sp::def(m,
            {"proxy_calculation_for_type", "", "",
             "Decorator factory: register the decorated function as the handler of a named calculation for data of "
             "the given type; the function itself is returned unchanged.",
             sp::signature({{"calculation_name", sp::no_default(), sp::Kind::positional_or_keyword, py::type::of(py::str())},
                            {"atype", sp::no_default(), sp::Kind::positional_or_keyword, sp::typing("Type")[any]}})},
            [module, callable](const sp::Args &a) -> py::object {
                py::object name = a["calculation_name"];
                py::object atype = a["atype"];
                sp::FunctionSpec spec{"wrapped_register", module, "proxy_calculation_for_type.<locals>.wrapped_register", "",
                                      sp::signature({{"handler", sp::no_default(), sp::Kind::positional_or_keyword, callable}},
                                                    callable)};
                // The inner function outlives this call, so it captures name and atype by value,
                // which keeps both Python objects alive. Nothing is registered until it is applied
                // to a handler.
                return sp::make_function(spec, [name, atype](const sp::Args &inner) -> py::object {
                    py::object handler = inner["handler"];
                    // The first index fetches or creates the dict of this calculation, and the
                    // second stores the handler in it under the type.
                    self().attr("GENERIC_CALCULATION_HANDLERS")[name][atype] = handler;
                    return handler;
                });
            });

    sp::def(m,
            {"get_histogram_calculator", "", "",
             "The binning function registered for exactly this type, else the default binning.",
             sp::signature({{"atype", sp::no_default(), sp::Kind::positional_or_keyword, any}}, callable)},
            [](const sp::Args &a) -> py::object { return get_histogram_calculator(a["atype"]); });

    sp::def(m,
            {"get_calculation_handler", "", "",
             "The handler registered for the named calculation and exactly this type, else None.",
             sp::signature({{"calculation_name", sp::no_default(), sp::Kind::positional_or_keyword, py::type::of(py::str())},
                            {"atype", sp::no_default(), sp::Kind::positional_or_keyword, any}},
                           sp::typing("Optional")[callable])},
            [](const sp::Args &a) -> py::object { return get_calculation_handler(a["calculation_name"], a["atype"]); });

    sp::def(m,
            {"scale_range", "", "",
             "Map the array linearly, in place, so that its smallest value becomes min and its largest max; returns "
             "the same array.",
             sp::signature({{"input"}, {"min"}, {"max"}})},
            [](const sp::Args &a) -> py::object { return scale_range(a["input"], a["min"], a["max"]); });

    py::object ndarray = sp::deferred_attr("numpy", "ndarray");
    py::object list_float = sp::typing("List")[py::type::of(py::float_())];
    sp::def(m,
            sp::with_signature(
                {"default_histogram_handler", "", "",
                 "Bin two samples into distributions over the same bins (or the same categories when is_categorical), "
                 "each entry the fraction of that sample's size; an empty sample gives an empty list."},
                {{"expected_dist", sp::no_default(), sp::Kind::positional_or_keyword, ndarray},
                            {"new_dist", sp::no_default(), sp::Kind::positional_or_keyword, ndarray},
                            {"number_of_bins", py::none(), sp::Kind::positional_or_keyword, py::type::of(py::int_())},
                            {"bucket_type", py::str("bins"), sp::Kind::positional_or_keyword, py::type::of(py::str())},
                            {"is_categorical", py::bool_(false), sp::Kind::positional_or_keyword, py::type::of(py::bool_())},
                            {"breakpoints", py::none(), sp::Kind::positional_or_keyword, list_float},
                            {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
                sp::typing("Tuple")[py::make_tuple(list_float, list_float)]),
            [](const sp::Args &a) -> py::object {
                // Extra keywords are accepted through kwargs but not passed on, so they have no
                // effect on the result.
                return default_histogram(a["expected_dist"], a["new_dist"], a["number_of_bins"], a["bucket_type"],
                                         a["is_categorical"], a["breakpoints"]);
            });
}

}  // namespace ruko::calculation_handlers
