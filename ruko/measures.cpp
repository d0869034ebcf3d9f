#include "ruko/measures.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kernels/rank.h"
#include "ruko/custom_metrics.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"

namespace ruko::measures {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {
py::module_ self() { return sp::import("ruko.measures"); }
py::object np_nan() { return sp::cached_attr("numpy", "nan"); }

using sp::Codes;
using sp::factorize;

py::object association(py::object table) {
    py::array counts = sp::as_array(table);
    if (counts.ndim() != 2) counts = sp::cached_attr("numpy", "atleast_2d")(counts);
    auto c = sp::as_doubles(counts);
    size_t rows = static_cast<size_t>(c.shape(0)), cols = static_cast<size_t>(c.shape(1));
    double v = sp::without_gil([&] { return kn::association(c.data(), rows, cols); });
    return sp::float64(v);
}

// An object array of numbers (a column of a mixed table) as float64; other values unchanged.
py::object numbers_of_objects(py::object v) {
    py::array a = sp::as_array(v);
    if (sp::dtype_kind(a) != 'O') return v;
    try {
        return sp::numpy().attr("asarray")(a, py::arg("dtype") = "float64");
    } catch (const py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return v;
        throw;
    }
}

// Whether a numeric vector's non-missing values are one repeated value (or there are none).
bool constant_numbers(py::handle v) {
    py::array a = sp::as_array(v);
    char kind = sp::dtype_kind(a);
    if (a.ndim() != 1 || (kind != 'f' && kind != 'c' && kind != 'i' && kind != 'u' && kind != 'b')) return false;
    py::module_ np = sp::numpy();
    py::object present = a.attr("__getitem__")(np.attr("logical_not")(np.attr("isnan")(a)));
    if (py::len(present) == 0) return true;
    return sp::truthy(np.attr("all")(present.attr("__eq__")(present.attr("__getitem__")(0))));
}

py::object pearsons(py::object x, py::object y) {
    if (py::len(x) < 2 || py::len(y) < 2) return np_nan();
    x = numbers_of_objects(x);
    y = numbers_of_objects(y);
    if (auto pair = sp::real_vectors(x, y, true)) {
        double r = sp::without_gil([&] {
            return kn::pearson(pair->first.data(), pair->second.data(), static_cast<size_t>(pair->first.size()));
        });
        return sp::float64(r);
    }
    // The kernel's rule for the types it does not take: a constant column has no correlation
    // (corrcoef would divide rounding noise by rounding noise).
    if (constant_numbers(x) || constant_numbers(y)) return sp::float64(std::numeric_limits<double>::quiet_NaN());
    return sp::cached_attr("numpy", "corrcoef")(x, y)[py::make_tuple(0, 1)];
}

py::object spearmans(py::object x, py::object y) {
    if (auto pair = sp::real_vectors(x, y, true)) {
        double r = sp::without_gil([&] {
            return kn::spearman(pair->first.data(), pair->second.data(), static_cast<size_t>(pair->first.size()));
        });
        return sp::float64(r);
    }
    return sp::cached_attr("scipy.stats", "spearmanr")(x, y)[py::int_(0)];
}

bool aligned_by_position(py::handle x, py::handle y) {
    py::object series = sp::cached_attr("pandas", "Series");
    if (py::isinstance(x, series) && py::isinstance(y, series)) return py::bool_(x.attr("index").attr("equals")(y.attr("index")));
    return true;
}

py::object cramersv(py::object x, py::object y) {
    if (py::len(x) < 2) return np_nan();
    if (py::len(x) == py::len(y) && aligned_by_position(x, y)) {
        Codes cx = factorize(x), cy = factorize(y);
        double v = sp::without_gil([&] {
            return kn::cramers_v(cx.codes.data(), cx.categories, cy.codes.data(), cy.categories, static_cast<size_t>(cx.codes.size()));
        });
        if (std::isnan(v)) return np_nan();
        return sp::float64(v);
    }
    // Columns matched by row label, as a frame built from them matches them.
    py::dict columns;
    columns["x"] = x;
    columns["y"] = y;
    py::object frame = sp::cached_attr("pandas", "DataFrame")(columns);
    py::object table = sp::cached_attr("pandas", "crosstab")(frame["x"], frame["y"]);
    py::tuple shape = table.attr("shape");
    if (shape[1].cast<long>() < 2 || shape[0].cast<long>() < 2) return np_nan();
    return association(table);
}

// The categories of x by first appearance, counted with the interpreter's equality, every float
// NaN as one missing value: as keys each NaN object would be a category of its own, and the rank
// measures would run a test of an empty group for each of them and each pair of them.
py::list python_categories(py::object x, py::object &counts) {
    counts = sp::cached_attr("collections", "Counter")(sp::one_nan_elements(x));
    return py::list(counts.attr("keys")());
}

py::object rankbiserial_python(py::object x, py::object y) {
    py::object counts;
    py::list categories = python_categories(x, counts);
    if (py::len(categories) == 1) return np_nan();
    py::module_ np = sp::numpy();
    py::object xa = np.attr("asarray")(x), ya = np.attr("asarray")(y);
    py::object best = py::none();
    double best_abs = 0.0;
    for (size_t i = 0; i < py::len(categories); ++i)
        for (size_t j = i + 1; j < py::len(categories); ++j) {
            py::object a = categories[i], b = categories[j];
            py::object group_a = ya[sp::equals(xa, a)];
            py::object group_b = ya[sp::equals(xa, b)];
            double u = sp::cached_attr("scipy.stats", "mannwhitneyu")(group_a, group_b)[py::int_(0)].cast<double>();
            double r = 2 * u / static_cast<double>(counts[a].cast<long long>() * counts[b].cast<long long>()) - 1;
            if (best.is_none()) { best = sp::float64(r); best_abs = std::fabs(r); }
            else if (std::fabs(r) > best_abs) { best = sp::float64(r); best_abs = std::fabs(r); }
        }
    return best;
}

// Runs `kernel(codes, categories, values, n)` without the GIL when `x` factorises without missing
// values into at least two categories and `y` is a real vector of the same length. Gives NaN for
// a single category and None when the caller has to take the general path. With
// `pairs_kept_first` (a kernel that keeps the first pair's value unless a later one is larger), a
// float `x` with NaN runs too: NaN matches no position, so each pair with it gives NaN, which is
// the result when NaN is among the first two categories and is never kept after them.
template <typename Kernel>
py::object run_grouped_kernel(py::object x, py::object y, Kernel kernel, bool pairs_kept_first = false) {
    py::array ya = sp::as_array(numbers_of_objects(y));
    if (!sp::is_real_vector(ya) || ya.size() != static_cast<py::ssize_t>(py::len(x))) return py::none();
    // The groups are selected on numpy's form of x; where that changed the values, only the
    // general path selects as numpy does.
    bool own_values = py::isinstance<py::array>(x) || py::isinstance(x, sp::cached_attr("pandas", "Series")) ||
                      sp::holds_own_values(x, sp::as_array(x));
    if (!own_values) return py::none();
    Codes cx = factorize(x);
    if (cx.categories == 1 && !cx.has_missing) return np_nan();
    auto yd = sp::as_doubles(ya);
    if (!cx.has_missing) {
        double result = sp::without_gil([&] {
            return kernel(cx.codes.data(), cx.categories, yd.data(), static_cast<size_t>(yd.size()));
        });
        return sp::float64(result);
    }
    // None and the other missing objects are categories of their own; only a float NaN matches nothing.
    if (!pairs_kept_first || sp::dtype_kind(sp::as_array(x)) != 'f') return py::none();
    const std::int64_t *codes = cx.codes.data();
    const auto n = static_cast<size_t>(yd.size());
    std::vector<std::int64_t> kept_codes;
    std::vector<double> kept_values;
    std::int64_t before_nan = 0;  // the categories met before the first NaN (codes follow first appearance)
    bool nan_met = false;
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) {
            nan_met = true;
            continue;
        }
        if (!nan_met) before_nan = std::max(before_nan, codes[i] + 1);
        kept_codes.push_back(codes[i]);
        kept_values.push_back(yd.data()[i]);
    }
    if (before_nan < 2) return np_nan();
    double result = sp::without_gil(
        [&] { return kernel(kept_codes.data(), cx.categories, kept_values.data(), kept_values.size()); });
    return sp::float64(result);
}

py::object rankbiserial(py::object x, py::object y) {
    if (py::len(x) < 2) return np_nan();
    py::object fast = run_grouped_kernel(x, y, kn::rank_biserial, true);
    return fast.is_none() ? rankbiserial_python(x, y) : fast;
}

double epsilon_from_h(double h, long long n) { return h * static_cast<double>(n + 1) / static_cast<double>(n * n - 1); }

py::object epsilon_square(py::object x, py::object y) {
    if (py::len(x) < 2) return np_nan();
    const long long n = static_cast<long long>(py::len(x));
    py::object fast = run_grouped_kernel(x, y, [n](const std::int64_t *codes, size_t k, const double *v, size_t len) {
        return epsilon_from_h(kn::kruskal_h(codes, k, v, len), n);
    });
    if (!fast.is_none()) return fast;
    py::object counts;
    py::list categories = python_categories(x, counts);
    if (py::len(categories) == 1) return np_nan();
    py::module_ np = sp::numpy();
    py::object xa = np.attr("asarray")(x), yarr = np.attr("asarray")(y);
    py::list groups;
    for (auto c : categories) groups.append(yarr[sp::equals(xa, c)]);
    double h = sp::cached_attr("scipy.stats", "kruskal")(*groups)[py::int_(0)].cast<double>();
    return sp::float64(epsilon_from_h(h, static_cast<long long>(py::len(yarr))));
}

py::object correlation_measure(py::object f) {
    py::object measure = custom_metrics::named_result(
        f, [](py::object name, py::object value) { return self().attr("Measure")(name, value); });
    self().attr("CORRELATION_MEASURES").attr("append")(measure);
    return measure;
}
}  // namespace

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    py::object typing = sp::import("typing");
    py::object any = typing.attr("Any"), list_ = typing.attr("List"), callable = typing.attr("Callable");
    py::object list_any = list_[any];
    py::object list_float = list_[py::type::of(py::float_())];
    py::object float_type = py::type::of(py::float_());

    // SciPy's statistics module loads on first use.
    sp::lazy_names(m, {sp::imported("stats", "scipy.stats", "")});
    m.attr("CORRELATION_MEASURES") = py::list();
    py::object measure = sp::cached_attr("collections", "namedtuple")("Measure", py::make_tuple("name", "value"),
                                                                       py::arg("module") = module);
    m.attr("Measure") = measure;
    m.attr("MeasureCallback") = callable[py::make_tuple(py::make_tuple(list_any, list_any), measure)];

    sp::def(m, sp::with_signature({"association", module, "", "Cramer's V (without bias correction) of a contingency table given as a data frame of counts."},
                                  {{"contingency_table", sp::no_default(), sp::Kind::positional_or_keyword,
                                    sp::deferred_attr("pandas", "DataFrame")}}),
            [](const sp::Args &a) { return association(a["contingency_table"]); });
    py::object number = sp::cached_attr("numbers", "Number");
    sp::def(m, {"correlation_measure", module, "",
                "Register a correlation measure: the returned wrapper calls the function with its arguments unchanged "
                "and returns a Measure named after the function.",
                sp::signature({{"custom_measure_callable", sp::no_default(), sp::Kind::positional_or_keyword,
                                callable[py::make_tuple(py::make_tuple(list_any, list_any), number)]}},
                              m.attr("MeasureCallback"))},
            [](const sp::Args &a) { return correlation_measure(a["custom_measure_callable"]); });

    // The built-in measures, made from the registry's entries in its order.
    struct Made {
        py::object x_type, y_type;
        py::object (*compute)(py::object, py::object);
    };
    const std::map<std::string, Made> made = {
        {"pearsons", {list_float, list_float, pearsons}},        {"spearmans", {list_float, list_float, spearmans}},
        {"cramersv", {list_any, list_any, cramersv}},            {"pointbiserial", {list_float, list_float, pearsons}},
        {"rankbiserial", {list_any, list_float, rankbiserial}}, {"epsilonSquare", {list_any, list_float, epsilon_square}}};
    for (const builtins::Entry &entry : builtins::table()) {
        if (entry.kind != builtins::Kind::correlation) continue;
        const Made &how = made.at(entry.name);
        auto compute = how.compute;
        py::object body = sp::make_function(
            {entry.name, module, "", entry.doc,
             sp::signature({{"x", sp::no_default(), sp::Kind::positional_or_keyword, how.x_type},
                            {"y", sp::no_default(), sp::Kind::positional_or_keyword, how.y_type}},
                           float_type)},
            [compute](const sp::Args &a) { return compute(a["x"], a["y"]); });
        py::object function = correlation_measure(body);
        m.attr(entry.name) = function;
        builtins::published(entry, function, body);
    }
}

}  // namespace ruko::measures
