#include "ruko/ruko_dataissues/utils.h"

#include <cmath>

#include "kernels/parallel.h"
#include "ruko/support/arrays.h"
#include "ruko/support/text_codes.h"

namespace ruko::ruko_dataissues::utils {
namespace sp = ruko::support;
namespace kn = ruko::kernels;

namespace {

const char *const kModule = "ruko.ruko_dataissues.utils";
constexpr const char *kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
constexpr double kCategoricalRatio = 0.001;

bool is_numeric(py::handle dtype) {
    for (const char *name : kNumerics)
        if (py::bool_(sp::equals(dtype, py::str(name)))) return true;
    return false;
}

[[noreturn]] void divide_by_zero() { sp::raise(PyExc_ZeroDivisionError, "division by zero"); }

// The smallest distinct count c with c / rows >= 0.001, the count from which a column is no
// longer categorical; computed with the same double division the test uses.
std::size_t count_limit(std::size_t rows) {
    auto reached = [rows](std::size_t c) { return static_cast<double>(c) / static_cast<double>(rows) >= kCategoricalRatio; };
    std::size_t c = std::max<std::size_t>(1, rows / 1000);
    while (!reached(c)) ++c;
    while (c > 1 && reached(c - 1)) --c;
    return c;
}

// ---------------------------------------------------------------- column views

// One column at the boundary: plain numpy booleans, integers and floats are read natively (as
// int64 or double), and so are pandas' nullable numbers and booleans (float64 with NaN for
// pd.NA where they miss a value); any other column (texts, objects, dates, other pandas dtypes)
// through codes compared natively: a column of texts only coded natively by text (the codes and
// uniques pandas' factorize gives it, at a fraction of the cost), any other by pandas' factorize.
struct Side {
    py::object series;
    char element = 0;  // 'b', 'i', 'u' or 'f' for a native column, 0 otherwise
    // A nullable column read natively: its values are reported as iterating it gives them (numpy
    // scalars, pd.NA for a gap) and its extremes as pandas gives them.
    bool nullable = false;
    py::array values;
    kn::ValueColumn view;
    std::optional<sp::Codes> codes;
    bool texts = false;  // coded by text: every value is exactly a str, the uniques a list of them
    bool text_tried = false;  // coding by text was tried (and failed where `codes` is still empty)
    bool native() const { return element != 0; }

    // The values of a column of numpy's object dtype; nothing for any other column.
    std::optional<py::array> objects() const {
        py::object dtype = series.attr("dtype");
        if (native() || !py::isinstance(dtype, sp::cached_attr("numpy", "dtype")) || !py::str(dtype.attr("kind")).equal(py::str("O")))
            return std::nullopt;
        return sp::as_array(series.attr("to_numpy")());
    }
    void adopt(const std::optional<sp::TextCodes> &coded) {
        text_tried = true;
        if (!coded) return;
        texts = true;
        codes = sp::Codes{sp::as_contiguous<int64_t>(coded->codes), coded->uniques, py::len(coded->uniques), false};
    }
    const sp::Codes &factorized() {
        if (codes) return *codes;
        if (!text_tried)
            if (std::optional<py::array> values = objects()) adopt(sp::text_codes({*values})[0]);
        if (!codes) codes = sp::factorize(series);
        return *codes;
    }
    // Whether the column is coded by text, coding it first.
    bool holds_texts() {
        if (native()) return false;
        factorized();
        return texts;
    }
};

constexpr double kTwo53 = 9007199254740992.0;

// A nullable number or boolean column read as int64 (no gap, whole numbers or booleans) or as
// float64 with NaN for pd.NA. Left to the codes where the float64 form would not compare as the
// column's own values do: a NaN that is no gap, or a magnitude from 2**53 on, whose neighbours
// a float64 no longer tells apart.
void prepare_nullable(Side &s, py::object dtype) {
    py::object series = s.series;
    py::dtype numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype.attr("numpy_dtype"));
    char kind = numpy_dtype.kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return;
    std::size_t gaps = sp::cast<std::size_t>(series.attr("isna")().attr("sum")(), "gaps");
    if (gaps == 0 && kind != 'f' && !(kind == 'u' && numpy_dtype.itemsize() == 8)) {
        auto v = sp::as_contiguous<int64_t>(series.attr("to_numpy")(py::arg("dtype") = "int64"));
        s.view.whole = v.data();
        s.values = v;
    } else {
        auto v = sp::as_contiguous<double>(series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = sp::kNaN));
        const double *x = v.data();
        std::size_t nan = 0;
        bool exact = sp::without_gil([&] {
            for (py::ssize_t i = 0; i < v.size(); ++i) {
                if (std::isnan(x[i])) ++nan;
                else if (std::fabs(x[i]) >= kTwo53) return false;
            }
            return true;
        });
        if (!exact || nan != gaps) return;
        s.view.real = x;
        s.values = v;
    }
    s.element = kind;
    s.nullable = true;
}

Side prepare(py::object series) {
    Side s;
    s.series = series;
    s.view.rows = py::len(series);
    py::object dtype = series.attr("dtype");
    if (sp::nullable_number_dtype(dtype)) {
        prepare_nullable(s, dtype);
        return s;
    }
    if (!py::isinstance(dtype, sp::cached_attr("numpy", "dtype"))) return s;
    char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    std::size_t size = sp::cast<std::size_t>(dtype.attr("itemsize"), "itemsize");
    py::object raw = series.attr("to_numpy")();
    if (kind == 'b' || kind == 'i' || (kind == 'u' && size < 8)) {
        auto v = sp::as_contiguous<int64_t>(raw);
        s.view.whole = v.data();
        s.values = v;
        s.element = kind;
    } else if (kind == 'f' && size <= 8) {
        auto v = sp::as_contiguous<double>(raw);
        s.view.real = v.data();
        s.values = v;
        s.element = kind;
    }
    return s;
}

// A distinct value as iterating the column gives it (bool, int or float), or as the numpy scalar
// `type` makes of it.
py::object whole_value(char element, int64_t v, py::handle type) {
    py::object plain = element == 'b'   ? py::object(py::bool_(v != 0))
                       : element == 'f' ? py::object(py::float_(static_cast<double>(v)))
                                        : py::object(py::int_(v));
    return type.is_none() ? plain : type(plain);
}

// The values of a set ascending (whole numbers and reals merged), a missing value last.
py::list to_list(const kn::ValueSet &set, char element, py::handle type = py::none()) {
    auto real = [&](double v) { return type.is_none() ? py::object(py::float_(v)) : type(py::float_(v)); };
    py::list out;
    std::size_t w = 0, r = 0;
    while (w < set.whole.size() || r < set.real.size()) {
        bool take_whole = r == set.real.size() ||
                          (w < set.whole.size() && static_cast<long double>(set.whole[w]) < static_cast<long double>(set.real[r]));
        if (take_whole) out.append(whole_value(element, set.whole[w++], type));
        else out.append(real(set.real[r++]));
    }
    if (set.missing) out.append(real(sp::kNaN));
    return out;
}

// A column's distinct values as objects, without its missing value, and the first missing value
// of the column (a null object when it has none).
struct Distinct {
    py::list values;
    py::object missing;
};

Distinct distinct_objects(Side &side, const kn::ValueProfile *profile, py::handle given_type) {
    Distinct d;
    if (side.native()) {
        // A nullable column gives numpy scalars and pd.NA, as iterating it does.
        py::object type = side.nullable ? py::object(side.series.attr("dtype").attr("numpy_dtype").attr("type"))
                                        : py::reinterpret_borrow<py::object>(given_type);
        kn::ValueSet present = profile->distinct;
        if (present.missing && side.nullable) d.missing = sp::cached_attr("pandas", "NA");
        else if (present.missing) d.missing = type.is_none() ? py::object(py::float_(sp::kNaN)) : type(py::float_(sp::kNaN));
        present.missing = false;
        d.values = to_list(present, side.element, type);
        return d;
    }
    const sp::Codes &c = side.factorized();
    if (c.has_missing) {
        const int64_t *codes = c.codes.data();
        for (py::ssize_t i = 0; i < c.codes.size(); ++i)
            if (codes[i] < 0) {
                d.missing = side.series.attr("iloc")[py::int_(i)];
                break;
            }
    }
    d.values = py::list(c.uniques);
    return d;
}

// The texts of two text-coded columns that the other lacks, each sorted by the interpreter:
// (the base's, the comparison's), from `b_to_a` (comparison_to_base).
std::pair<py::list, py::list> text_differences(const sp::Codes &a, const sp::Codes &b, const std::vector<int64_t> &b_to_a) {
    py::list base_texts = a.uniques, comparison_texts = b.uniques;
    std::vector<char> in_comparison(a.categories, 0);
    py::list base_only, comparison_only;
    for (std::size_t j = 0; j < b_to_a.size(); ++j) {
        if (b_to_a[j] >= 0) in_comparison[static_cast<std::size_t>(b_to_a[j])] = 1;
        else comparison_only.append(comparison_texts[j]);
    }
    for (std::size_t i = 0; i < a.categories; ++i)
        if (!in_comparison[i]) base_only.append(base_texts[i]);
    py::object sorted = sp::builtin("sorted");
    return {sorted(base_only), sorted(comparison_only)};
}

// The values of `a` that `b` lacks, sorted by the interpreter; a's missing value last when b has none.
// Numbers beside texts there cannot be sorted: the column (`name`) is named instead.
py::list object_difference(const Distinct &a, const Distinct &b, py::handle name) {
    py::set other(b.values);
    py::list kept;
    for (py::handle v : a.values)
        if (!sp::contains(other, v)) kept.append(v);
    if (sp::mix_numbers_and_texts({kept}))
        sp::refuse_mixed_column("", name, "the values one table lacks are reported sorted", "", "first");
    py::list out = sp::builtin("sorted")(kept);
    if (a.missing && !b.missing) out.append(a.missing);
    return out;
}

// The column's smallest or largest value as numpy gives it (a numpy scalar of the column's type;
// NaN for a column without values).
py::object extreme(Side &side, const kn::ValueProfile *profile, bool smallest) {
    // A zero of a nullable column is left to pandas, whose choice between -0.0 and 0.0 it keeps.
    bool pandas_zero = side.nullable && side.view.real && profile->has_values &&
                       (smallest ? profile->min_real : profile->max_real) == 0;
    if (!side.native() || pandas_zero) {
        // A nullable column without values gives pd.NA, whose comparisons have no truth value;
        // NaN, as the float64 column gives, is beyond nothing.
        py::object value = sp::numpy().attr(smallest ? "min" : "max")(side.series);
        return value.is(sp::cached_attr("pandas", "NA")) ? sp::nan64() : value;
    }
    if (!profile->has_values) return sp::nan64();
    // A nullable column's extremes are numpy scalars of its numpy dtype, as pandas gives them.
    py::object type = side.nullable ? side.series.attr("dtype").attr("numpy_dtype").attr("type") : side.series.attr("dtype").attr("type");
    if (side.view.whole) {
        int64_t v = smallest ? profile->min_whole : profile->max_whole;
        return side.element == 'b' ? type(py::bool_(v != 0)) : type(py::int_(v));
    }
    return type(py::float_(smallest ? profile->min_real : profile->max_real));
}

bool beyond(py::handle comparison, py::handle base, int op) {
    return sp::compare(comparison, base, op);
}

// For each category of the comparison column, the code of the same category in the base column,
// or -2 where the base lacks it: by hash and equality (3 matching 3.0), texts of two text-coded
// columns natively by text.
std::vector<int64_t> comparison_to_base(Side &base, Side &comparison) {
    const sp::Codes &a = base.factorized();
    const sp::Codes &b = comparison.factorized();
    if (base.texts && comparison.texts) return sp::positions_among(b.uniques, a.uniques);
    py::dict index;
    int64_t i = 0;
    for (py::handle u : a.uniques) index.attr("setdefault")(u, i++);
    std::vector<int64_t> b_to_a;
    for (py::handle u : b.uniques) b_to_a.push_back(sp::cast<int64_t>(index.attr("get")(u, -2), "code"));
    return b_to_a;
}

// Two object columns coded by text together, in one table, so that the comparison's texts are
// matched to the base's (into `b_to_a`) as they are coded.
void code_texts_together(Side &base, Side &comparison, std::optional<std::vector<int64_t>> &b_to_a) {
    if (base.text_tried || comparison.text_tried || base.codes || comparison.codes) return;
    std::optional<py::array> a = base.objects(), b = comparison.objects();
    if (!a || !b) return;
    sp::TextCodePair pair = sp::text_codes_together(*a, *b);
    base.adopt(pair.first);
    comparison.adopt(pair.second);
    if (pair.first && pair.second) b_to_a = std::move(pair.second_to_first);
}

// Identity of two columns that are not both native: factorize both, map the comparison's
// categories onto the base's and compare the codes.
bool same_by_codes(Side &base, Side &comparison, const std::vector<int64_t> &b_to_a) {
    const sp::Codes &a = base.factorized();
    const sp::Codes &b = comparison.factorized();
    const int64_t *ac = a.codes.data(), *bc = b.codes.data();
    std::size_t rows = static_cast<std::size_t>(a.codes.size());
    return sp::without_gil([&] { return kn::same_codes(ac, bc, b_to_a.data(), b_to_a.size(), rows); });
}

struct Job {
    const kn::ValueColumn *column;
    kn::ValueRequest request;
    kn::ValueProfile *out;
};

void run_jobs(std::vector<Job> &jobs) {
    if (jobs.empty()) return;
    sp::without_gil([&] {
        kn::for_tasks(jobs.size(), kn::worker_count(), [&](std::size_t i) { *jobs[i].out = kn::profile_values(*jobs[i].column, jobs[i].request); });
        return 0;
    });
}

}  // namespace

py::object column_of(py::object frame, py::handle label) {
    py::object column = frame[label];
    if (py::isinstance(column, sp::cached_attr("pandas", "DataFrame")))
        column = column.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    return column;
}

void compare_pairs(std::vector<ColumnPair> &pairs) {
    struct State {
        Side base, comparison;
        kn::ValueProfile base_profile, comparison_profile;
        bool base_done = false;
    };
    std::vector<State> states(pairs.size());
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ColumnPair &p = pairs[i];
        State &s = states[i];
        const Checks &c = p.checks;
        bool categories = c.missing_categories || c.unknown_categories;
        s.base = prepare(p.base);
        s.comparison = prepare(p.comparison);
        bool same_length = s.base.view.rows == s.comparison.view.rows;
        kn::ValueRequest base_request, comparison_request;
        base_request.distinct = comparison_request.distinct = categories;
        base_request.extremes = comparison_request.extremes = c.range;
        if (p.base_profile && (!categories || !p.base_profile->limit_reached)) {
            s.base_profile = *p.base_profile;
            s.base_done = true;
        }
        if (c.identical && same_length && s.base.native() && s.comparison.native()) comparison_request.same_as = &s.base.view;
        if (s.base.native() && !s.base_done && (base_request.distinct || base_request.extremes))
            jobs.push_back({&s.base.view, base_request, &s.base_profile});
        if (s.comparison.native() && (comparison_request.distinct || comparison_request.extremes || comparison_request.same_as))
            jobs.push_back({&s.comparison.view, comparison_request, &s.comparison_profile});
    }
    run_jobs(jobs);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ColumnPair &p = pairs[i];
        State &s = states[i];
        const Checks &c = p.checks;
        Findings &f = p.findings;
        // The comparison's categories onto the base's, for columns not both native: found once,
        // for the category and the identity checks.
        std::optional<std::vector<int64_t>> b_to_a;
        auto mapped = [&]() -> const std::vector<int64_t> & {
            if (!b_to_a) b_to_a = comparison_to_base(s.base, s.comparison);
            return *b_to_a;
        };
        bool by_codes = c.missing_categories || c.unknown_categories || (c.identical && s.base.view.rows == s.comparison.view.rows);
        if (by_codes && !s.base.native() && !s.comparison.native()) code_texts_together(s.base, s.comparison, b_to_a);
        if (c.missing_categories || c.unknown_categories) {
            auto scalar_type = [&](Side &side) {
                return p.numpy_scalars && side.native() ? py::object(side.series.attr("dtype").attr("type")) : py::object(py::none());
            };
            py::object base_type = scalar_type(s.base), comparison_type = scalar_type(s.comparison);
            if (s.base.native() && s.comparison.native() && !s.base.nullable && !s.comparison.nullable) {
                if (c.missing_categories)
                    f.missing = to_list(kn::set_difference(s.base_profile.distinct, s.comparison_profile.distinct), s.base.element, base_type);
                if (c.unknown_categories)
                    f.unknown = to_list(kn::set_difference(s.comparison_profile.distinct, s.base_profile.distinct),
                                        s.comparison.element, comparison_type);
            } else if (s.base.holds_texts() && s.comparison.holds_texts()) {
                auto [base_only, comparison_only] = text_differences(s.base.factorized(), s.comparison.factorized(), mapped());
                if (c.missing_categories) f.missing = base_only;
                if (c.unknown_categories) f.unknown = comparison_only;
            } else {
                Distinct base_values = distinct_objects(s.base, &s.base_profile, base_type);
                Distinct comparison_values = distinct_objects(s.comparison, &s.comparison_profile, comparison_type);
                py::object name = p.base.attr("name");
                if (c.missing_categories) f.missing = object_difference(base_values, comparison_values, name);
                if (c.unknown_categories) f.unknown = object_difference(comparison_values, base_values, name);
            }
        }
        if (c.range) {
            py::object min_base = extreme(s.base, &s.base_profile, true);
            py::object min_comparison = extreme(s.comparison, &s.comparison_profile, true);
            if (beyond(min_comparison, min_base, Py_LT)) f.below = min_comparison;
            py::object max_base = extreme(s.base, &s.base_profile, false);
            py::object max_comparison = extreme(s.comparison, &s.comparison_profile, false);
            if (beyond(max_comparison, max_base, Py_GT)) f.above = max_comparison;
        }
        if (c.identical && s.base.view.rows == s.comparison.view.rows) {
            if (s.base.native() && s.comparison.native()) f.identical = s.comparison_profile.identical;
            else f.identical = same_by_codes(s.base, s.comparison, mapped());
        }
    }
}

std::vector<bool> guess_categorical(py::object frame, std::vector<std::optional<kn::ValueProfile>> *profiles) {
    py::object iloc = frame.attr("iloc");
    std::size_t columns = py::len(frame.attr("columns")), rows = py::len(frame);
    if (columns > 0 && rows == 0) divide_by_zero();
    std::vector<bool> categorical(columns, true);
    std::vector<Side> sides(columns);
    std::vector<kn::ValueProfile> results(columns);
    std::vector<Job> jobs;
    py::object dtypes = frame.attr("dtypes");
    for (std::size_t j = 0; j < columns; ++j) {
        // Non-numeric dtypes are categorical whatever their count.
        if (!is_numeric(dtypes.attr("iloc")[py::int_(j)])) continue;
        sides[j] = prepare(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]);
        kn::ValueRequest request;
        request.distinct = true;
        request.distinct_limit = count_limit(rows);
        request.extremes = true;
        if (!sides[j].native()) continue;
        jobs.push_back({&sides[j].view, request, &results[j]});
    }
    run_jobs(jobs);
    if (profiles) profiles->assign(columns, std::nullopt);
    for (const Job &job : jobs) {
        std::size_t j = static_cast<std::size_t>(job.out - results.data());
        categorical[j] = !job.out->limit_reached;
        if (profiles) (*profiles)[j] = *job.out;
    }
    return categorical;
}

py::object guess_cont_cat_col(py::object data, py::object names_col) {
    py::list categorical;
    if (py::isinstance(data, sp::cached_attr("pandas", "DataFrame"))) {
        std::vector<bool> flags = guess_categorical(data, nullptr);
        py::list labels(data.attr("columns"));
        for (std::size_t j = 0; j < flags.size(); ++j)
            if (flags[j]) categorical.append(labels[j]);
    } else if (py::isinstance(data, sp::cached_attr("numpy", "ndarray"))) {
        py::object shape = data.attr("shape");
        std::size_t columns = sp::cast<std::size_t>(shape[py::int_(1)], "columns");
        std::size_t rows = sp::cast<std::size_t>(shape[py::int_(0)], "rows");
        if (columns > 0 && rows == 0) divide_by_zero();
        if (is_numeric(data.attr("dtype"))) {
            std::vector<Side> sides(columns);
            std::vector<kn::ValueProfile> results(columns);
            std::vector<Job> jobs;
            py::object series = sp::cached_attr("pandas", "Series");
            for (std::size_t j = 0; j < columns; ++j) {
                sides[j] = prepare(series(data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]));
                kn::ValueRequest request;
                request.distinct = true;
                request.distinct_limit = count_limit(rows);
                jobs.push_back({&sides[j].view, request, &results[j]});
            }
            run_jobs(jobs);
            for (std::size_t j = 0; j < columns; ++j)
                if (!results[j].limit_reached) categorical.append(names_col[py::int_(j)]);
        } else {
            // Every column of a non-numeric array is categorical.
            categorical = py::hasattr(names_col, "copy") || names_col.is_none() ? py::list(names_col.attr("copy")())
                                                                                : py::list(names_col);
        }
    }
    // Each name once, in the order met.
    py::object set = sp::builtin("set");
    py::object cat_set = set(categorical);
    py::object cont_set = set(names_col);
    py::list cat, cont;
    py::set seen;
    for (py::handle n : categorical)
        if (!seen.contains(n)) {
            seen.add(n);
            cat.append(n);
        }
    for (py::handle n : names_col)
        if (py::bool_(cont_set.attr("__contains__")(n)) && !py::bool_(cat_set.attr("__contains__")(n)) && !seen.contains(n)) {
            seen.add(n);
            cont.append(n);
        }
    py::object asarray = sp::cached_attr("numpy", "asarray");
    py::object str = sp::builtin("str");
    return py::make_tuple(asarray(cat, py::arg("dtype") = str), asarray(cont, py::arg("dtype") = str));
}

namespace {

// The result of one detector on the column `afeature` of two tables.
Findings detect(py::object base, py::object comparison, py::handle afeature, Checks checks) {
    std::vector<ColumnPair> pairs(1);
    pairs[0].base = column_of(base, afeature);
    pairs[0].comparison = column_of(comparison, afeature);
    pairs[0].checks = checks;
    compare_pairs(pairs);
    return pairs[0].findings;
}

py::list label_difference(py::object a, py::object b) {
    py::object set = sp::builtin("set");
    return sp::builtin("sorted")(set(a.attr("columns")).attr("__sub__")(set(b.attr("columns"))));
}

}  // namespace

void publish(py::module_ m) {
    py::object frame = sp::deferred_attr("pandas", "DataFrame");
    py::object str = sp::builtin("str");
    py::object any_list = sp::typing("List")[sp::typing("Any")];
    using P = sp::Param;
    auto table = [&](const char *name) { return P{name, sp::no_default(), sp::Kind::positional_or_keyword, frame}; };
    std::vector<P> column_params{table("base_dataset"), table("comparison_dataset"),
                                 P{"afeature", sp::no_default(), sp::Kind::positional_or_keyword, str}};
    auto def = [&](const char *name, std::vector<P> params, py::object returns, const char *doc, sp::Body body) {
        sp::def(m, sp::with_signature({name, kModule, "", doc}, params, returns), std::move(body));
    };
    auto findings = [](const sp::Args &a, Checks checks) {
        return detect(a["base_dataset"], a["comparison_dataset"], a["afeature"], checks);
    };
    def("categorical_feature_missing", column_params, any_list,
        "The values of column `afeature` of the base table that the comparison table's column lacks,\n"
        "sorted; missing values count as one value, reported last.",
        [findings](const sp::Args &a) -> py::object { return findings(a, {true, false, false, false}).missing; });
    def("categorical_feature_unrecognized", column_params, any_list,
        "The values of column `afeature` of the comparison table that the base table's column lacks,\n"
        "sorted; missing values count as one value, reported last.",
        [findings](const sp::Args &a) -> py::object { return findings(a, {false, true, false, false}).unknown; });
    def("continuous_feature_below_base_min", column_params, sp::builtin("float"),
        "The comparison column's minimum when it lies below the base column's minimum, else None.",
        [findings](const sp::Args &a) -> py::object { return findings(a, {false, false, true, false}).below; });
    def("continuous_feature_above_base_max", column_params, sp::builtin("float"),
        "The comparison column's maximum when it lies above the base column's maximum, else None.",
        [findings](const sp::Args &a) -> py::object { return findings(a, {false, false, true, false}).above; });
    def("identical_values", column_params, sp::builtin("bool"),
        "Whether both tables hold column `afeature` with the same number of rows and equal values at\n"
        "every position (a missing value equal to a missing value).",
        [](const sp::Args &a) -> py::object {
            py::object base = a["base_dataset"], comparison = a["comparison_dataset"];
            py::object label = a["afeature"];
            for (py::object t : {base, comparison})
                if (!py::bool_(t.attr("columns").attr("__contains__")(label))) return py::bool_(false);
            if (py::len(base) != py::len(comparison)) return py::bool_(false);
            return py::bool_(detect(base, comparison, label, {false, false, false, true}).identical);
        });
    std::vector<P> table_params{table("base_dataset"), table("comparison_dataset")};
    py::object str_list = sp::typing("List")[str];
    def("missing_features", table_params, str_list,
        "The base table's column labels that the comparison table lacks, sorted.",
        [](const sp::Args &a) -> py::object { return label_difference(a["base_dataset"], a["comparison_dataset"]); });
    def("unknown_features", table_params, str_list,
        "The comparison table's column labels that the base table lacks, sorted.",
        [](const sp::Args &a) -> py::object { return label_difference(a["comparison_dataset"], a["base_dataset"]); });
    def("guess_cont_cat_col", {P{"data", py::none()}, P{"names_col", py::none()}}, sp::no_default(),
        "Sorts the columns named in `names_col` into categorical and continuous ones.\n\n"
        "A column is categorical when it has fewer than one distinct value per thousand rows or a\n"
        "dtype other than int16/32/64 or float16/32/64 (a non-numeric array: every column). Returns\n"
        "(categorical, continuous) as text arrays in column order.",
        [](const sp::Args &a) -> py::object { return guess_cont_cat_col(a["data"], a["names_col"]); });
    m.attr("numerics") = py::cast(std::vector<std::string>(std::begin(kNumerics), std::end(kNumerics)));
}

}  // namespace ruko::ruko_dataissues::utils
