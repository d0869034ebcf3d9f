/*
 * Publishes three Python decision-tree classes that look for segments where a protected attribute
 * matters, each a subclass of one engine class whose scoring hooks it fills in. A constructor runs
 * the engine's constructor first and then stores the fields that scoring reads. Scores come about
 * in two ways: through Python calls on the columns masked to a node, where split_frame weighs the
 * two sides of a candidate split, or through a kernel model that `_native_split_score` declares
 * over the whole columns. None from a declaration sends the work back to the Python calls, so a
 * change to a score's groups, orientation or measure has to be made on both paths.
 */
#include "ruko/algorithms/bias_decision_trees.h"

#include <functional>
#include <string>
#include <vector>

#include "kernels/bias_scores.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"

namespace ruko::algorithms::bias_decision_trees {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;
namespace native = ruko::algorithms::native;

namespace {

// Besides naming the classes, this is the name under which `inherited` imports the module to find
// them again, so it has to match the name the module is registered under.
const char *const kModule = "ruko.algorithms.bias_decision_trees";
using Params = std::vector<sp::Param>;
using sp::Kind;

py::object engine() { return sp::cached_attr("ruko.algorithms.abstract_decision_tree", "RukoBaseDecisionTree"); }
using sp::np;
using sp::truthy;
// Python's `values[mask]`. The masks passed here are boolean with one entry per row of `values`,
// so they select rows; an integer array would be read as row positions instead.
py::object at(py::handle values, py::handle mask) { return values.attr("__getitem__")(mask); }
// Joins the parts after Python's `str` of each, so numbers, feature names and split values of
// whatever type can be mixed in one message.
py::str text(std::initializer_list<py::object> parts) {
    std::string s;
    for (const auto &p : parts) s += std::string(py::str(p));
    return py::str(s);
}

// ---------------------------------------------------------------- annotations

// pandas and numpy types are deferred annotations: made on the first read of a signature.
py::object ann_frame() { return sp::deferred_attr("pandas", "DataFrame"); }
py::object ann_str() { return sp::builtin("str"); }
py::object ann_array() { return sp::deferred_attr("numpy", "ndarray"); }
py::object ann_node() { return sp::cached_attr("ruko.algorithms.abstract_decision_tree", "TreeNode"); }
py::object ann_measure() { return sp::cached_attr("ruko.measures", "MeasureCallback"); }
// With `ann_str()` and "List" this gives Optional[List[str]]; `container` has to be a name that
// the typing module exports.
py::object optional_of(py::object inner, const char *container) {
    return sp::typing("Optional")[sp::typing(container)[inner]];
}

// Without a third argument the parameter is a required one, because `no_default` marks the absence
// of a default; None itself is a real default and is passed as `py::none()`.
sp::Param param(const char *name, py::object annotation, py::object default_value = sp::no_default()) {
    return {name, std::move(default_value), Kind::positional_or_keyword, std::move(annotation)};
}
// As `param`, but the signature shows no annotation: the last field gets the `no_default` marker
// in its place.
sp::Param plain(const char *name, py::object default_value = sp::no_default()) {
    return {name, std::move(default_value), Kind::positional_or_keyword, sp::no_default()};
}

// ---------------------------------------------------------------- shared pieces

// The measure called with the categorical side first: the score feature's values first when it
// is a categorical column, else the other column's values first; its `value`.
py::object oriented_value(py::handle self, py::handle score_values, py::handle other_values) {
    py::object measure = self.attr("measure");
    // The test is on the score feature alone. With a continuous score feature the other column
    // goes first, whether or not that one is categorical. measure_native repeats this choice and
    // has to stay in step with it.
    bool score_first = self.attr("categorical").contains(self.attr("score_feature"));
    py::object result = score_first ? measure(score_values, other_values) : measure(other_values, score_values);
    return result.attr("value");
}

// Rows whose protected value is one of the privileged, respectively unprivileged, values.
std::pair<py::object, py::object> group_masks(py::handle self, py::handle protected_values) {
    // The two masks are independent: a value listed in neither group is false in both, so its row
    // takes part in neither side of a group comparison. Entries line up with `protected_values`,
    // which is one per row of the node when the caller passes the node's column.
    py::object params = self.attr("bias_params");
    py::object isin = np("isin");
    return {isin(protected_values, params.attr("privileged")), isin(protected_values, params.attr("unprivileged"))};
}

// The protected column cut down to the rows of `anode`, so masks made from it fit the other masked
// columns of the same node but not the whole table.
py::object protected_values(py::handle self, py::handle anode) {
    return self.attr("get_x_masked_feature")(anode, self.attr("bias_params").attr("protected"));
}

// |measure(privileged rows) - measure(unprivileged rows)|, each measure oriented as above.
py::object group_gap(py::handle self, py::handle x_mask, py::handle y_mask, py::handle mask_priv, py::handle mask_unpriv) {
    py::object priv = oriented_value(self, at(x_mask, mask_priv), at(y_mask, mask_priv));
    py::object unpriv = oriented_value(self, at(x_mask, mask_unpriv), at(y_mask, mask_unpriv));
    return sp::builtin("abs")(priv.attr("__sub__")(unpriv));
}

// The split frame the three trees share: sides from `split_function` and its negation, None for
// a side of fewer than 2 rows, the three debug lines, and the sides combined by `min_samples`.
// `prepare` runs after the size test; `side_score` scores the rows of a boolean side mask.
py::object split_frame(const sp::Args &a, const std::function<void()> &prepare,
                       const std::function<py::object(py::handle)> &side_score) {
    py::object self = a["self"], anode = a["anode"], feature = a["split_feature"];
    py::object value = a["split_value"], symbol = a["split_symbol"];
    py::object values = self.attr("get_x_masked_feature")(anode, feature);
    // The function may return a plain list, so the result is made a boolean array first. Both
    // `logical_not` and the later indexing depend on that: a list of 0 and 1 would pick rows by
    // position.
    py::object lhs = np("asarray")(a["split_function"](values, value), py::arg("dtype") = "bool");
    // Being the negation, the right side takes each row the left one does not. For a function that
    // tests `<= 3`, the values 1, NaN, 5 give the left side one row and the right side two, since
    // NaN fails the comparison.
    py::object rhs = np("logical_not")(lhs);
    py::object num_lhs = np("sum")(lhs), num_rhs = np("sum")(rhs);
    py::int_ two(2);
    if (cm::compare(num_lhs, two, Py_LT) || cm::compare(num_rhs, two, Py_LT)) return py::none();
    // Has to come before the first `side_score`: the correlation and skew trees fill their group
    // masks here, and their scorers index those masks. A split rejected for size never pays for
    // this work.
    prepare();
    py::object left = side_score(lhs);
    py::object right = side_score(rhs);
    py::object logger = self.attr("logger");
    // The messages are put together only when debug logging is on, which spares many `str` calls
    // for each candidate split.
    if (cm::debug_enabled(logger)) {
        py::object debug = sp::cached_attr("logging", "DEBUG");
        py::str blank(" ");
        py::object score_feature = self.attr("score_feature");
        logger.attr("log")(debug, text({feature, blank, symbol, blank, value, py::str(" = "), num_lhs,
                                        py::str(" members ,                          not "), feature, blank, symbol,
                                        blank, value, py::str(" = "), num_rhs, py::str(" members")}));
        logger.attr("log")(debug, text({py::str("Score for feature "), score_feature, py::str(" where "), feature, blank,
                                        symbol, blank, value, py::str(" is "), left}));
        logger.attr("log")(debug, text({py::str("Score for feature "), score_feature, py::str(" where not ("), feature,
                                        blank, symbol, blank, value, py::str(" is "), right}));
    }
    // When both sides reach `min_samples`, or neither does, the higher score wins and a tie goes
    // to the left. When just one reaches it, that side's score is returned even if it is the lower
    // one: with min_samples 10 and sides of 30 and 5 rows scoring 0.1 and 0.9, the result is 0.1.
    py::object m = self.attr("min_samples");
    bool left_big = cm::compare(num_lhs, m, Py_GE), right_big = cm::compare(num_rhs, m, Py_GE);
    if (left_big == right_big) return cm::compare(right, left, Py_GT) ? right : left;
    return left_big ? left : right;
}

// The engine's column filter, then the tree's own exclusions.
py::object split_feature_filter(const sp::Args &a, std::initializer_list<py::object> excluded) {
    return cm::split_feature_unless(engine(), a["self"], a["acolumn"], excluded);
}

// The engine's constructor with the family's common keywords and the caller's extra ones.
void init_engine(const sp::Args &a, bool with_split_features) {
    // The engine's constructor is called on the class with `self` passed by hand, as a Python
    // subclass does with its base.
    py::dict kwargs(py::arg("x") = a["x"], py::arg("y") = a["y"], py::arg("continuous") = a["continuous"],
                    py::arg("categorical") = a["categorical"], py::arg("threshold") = a["threshold"],
                    py::arg("min_samples") = a["min_samples"], py::arg("max_depth") = a["max_depth"]);
    // Only the proxy tree declares this parameter, and reading it from `a` is limited to that
    // case. In the other two a caller's `split_on_features` lands in `kwargs` and reaches the
    // engine through the loop below.
    if (with_split_features) kwargs["split_on_features"] = a["split_on_features"];
    for (auto [k, v] : py::dict(a["kwargs"])) kwargs[k] = v;
    engine().attr("__init__")(a["self"], **kwargs);
}

// Copies the arguments to attributes of the same names. It reads all four measures, so it fits
// only constructors whose parameters include measure_params(); the skew tree sets its two fields
// itself.
void set_measures(const sp::Args &a) {
    py::object self = a["self"];
    for (const char *name : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure",
                             "score_feature", "bias_params"})
        self.attr(name) = a[name];
}

// Looks the column up in `cat_sets`, so callers first make sure that the column is in
// `categorical`.
size_t category_count(py::handle self, py::handle column) { return py::len(self.attr("cat_sets")[column]); }

// The defaults are the measure objects themselves, fetched when the class is published rather than
// when a tree is built.
Params measure_params() {
    return {param("cont_cont_measure", ann_measure(), sp::cached_attr("ruko.measures", "pearsons")),
            param("cat_cat_measure", ann_measure(), sp::cached_attr("ruko.measures", "cramersv")),
            param("cat_cont_measure", ann_measure(), sp::cached_attr("ruko.measures", "rankbiserial")),
            param("binary_cont_measure", ann_measure(), sp::cached_attr("ruko.measures", "pointbiserial"))};
}

Params leading_params() {
    return {param("x", ann_frame()), param("y", ann_frame()), param("score_feature", ann_str()),
            param("bias_params", sp::cached_attr("ruko.biasparams", "BiasParams"))};
}

Params column_params() {
    return {param("continuous", optional_of(ann_str(), "List"), py::none()),
            param("categorical", optional_of(ann_str(), "List"), py::none())};
}

// Defaults shared by the three trees: threshold 0.5, min_samples 2 and max_depth -1. They are
// passed on to the engine unchanged.
Params limit_params() {
    return {param("threshold", sp::builtin("float"), py::float_(0.5)),
            param("min_samples", sp::builtin("int"), py::int_(2)),
            param("max_depth", sp::builtin("int"), py::int_(-1))};
}

// The order of the parts is the order of the positional parameters, so moving a group changes what
// a caller's positional arguments mean.
Params concat(std::initializer_list<Params> parts) {
    Params all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const char *const kScoreDoc = "Returns a score for this node.";

void add_is_split(sp::ClassBuilder &c, sp::Body body) {
    c.method("is_split_feature", {param("acolumn", ann_str())}, std::move(body), nullptr, sp::builtin("bool"));
}
void add_calculate_score(sp::ClassBuilder &c, sp::Body body) {
    c.method("calculate_score", {param("anode", ann_node())}, std::move(body), kScoreDoc, sp::typing("Any"));
}
void add_score_split(sp::ClassBuilder &c, sp::Body body) {
    // Deferred because the annotation names numpy's array type, which would otherwise be needed as
    // soon as the class is published. Once made it reads Callable[[ndarray, Any], List[bool]]; the
    // inner tuple is turned into a list because Callable wants its argument types as one.
    py::object split_function = sp::deferred([] {
        return sp::typing("Callable")[py::make_tuple(sp::builtin("list")(py::make_tuple(np("ndarray"), sp::typing("Any"))),
                                                     sp::typing("List")[sp::builtin("bool")])];
    });
    c.method("score_split",
             {param("anode", ann_node()), param("split_feature", ann_str()), param("split_function", split_function),
              param("split_value", sp::typing("Any")), param("split_symbol", ann_str())},
             std::move(body));
}
void add_title(sp::ClassBuilder &c, const char *prefix, bool with_protected) {
    std::string head = prefix;
    // Built on each call from the tree's current fields. With the protected column "sex" and the
    // score feature "income" the proxy tree's title ends in "sex/income", the others' in "income"
    // alone.
    c.method("get_title", {}, [head, with_protected](const sp::Args &a) {
        py::object self = a["self"];
        if (with_protected)
            return text({py::str(head), self.attr("bias_params").attr("protected"), py::str("/"), self.attr("score_feature")});
        return text({py::str(head), self.attr("score_feature")});
    }, nullptr, ann_str());
}

// ---------------------------------------------------------------- native split search

// Whether `name` on the tree's class is still the function `owner` defines (not overridden).
bool inherited(py::handle self, const char *owner, const char *name) {
    // Compares by identity, and the lookup on `owner` follows its base classes too. A method that
    // `owner` merely takes from the engine therefore counts as inherited until a subclass replaces
    // it, at which point the native path would skip the replacement and must not be used.
    return py::type::of(self).attr(name).is(sp::import(kModule).attr(owner).attr(name));
}

// Column `name` of the tree's table (`_x_table` or `_y_table`, None: the first), or None when the
// table has no such column (the per-candidate path then raises the engine's error).
py::object table_column(py::handle self, const char *table, py::handle name) {
    py::object frame = self.attr(table);
    py::object columns = sp::builtin("list")(frame.attr("columns"));
    py::ssize_t j = 0;
    if (!name.is_none()) {
        if (!columns.contains(name)) return py::none();
        j = sp::cast<py::ssize_t>(columns.attr("index")(name));
    }
    if (py::len(columns) == 0) return py::none();
    // Taken by position, so the result is a single column even when the name occurs twice in the
    // table; `index` has then found the first.
    return frame.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
}

// 0/1 bytes from a boolean result broadcast over `rows`.
py::array_t<std::uint8_t> flags(py::handle truth, size_t rows) {
    // The truth may be a single value instead of one per row. It is stretched to `rows` entries,
    // while an array of another length that cannot be stretched raises. The stretched view has no
    // memory of its own per row, so the last step makes the contiguous bytes that the kernels read
    // through a pointer.
    py::object b = np("asarray")(truth, py::arg("dtype") = "bool");
    b = np("broadcast_to")(b, py::make_tuple(rows));
    return np("ascontiguousarray")(b, py::arg("dtype") = "uint8");
}

std::pair<py::array_t<std::uint8_t>, py::array_t<std::uint8_t>> group_flags(py::handle self, py::handle protected_column,
                                                                              size_t rows) {
    std::optional<std::vector<std::int64_t>> firsts = sp::first_rows_of_values(protected_column);
    // Without a list of first rows, or with a column whose length is not `rows`, each entry of the
    // column is tested against the group lists directly.
    if (!firsts || static_cast<size_t>(py::len(protected_column)) != rows) {
        auto [priv, unpriv] = group_masks(self, protected_column.attr("to_numpy")());
        return {flags(priv, rows), flags(unpriv, rows)};
    }
    // A categorical column: each value's groups from one row that holds it, given to every row
    // with its code.
    auto [priv, unpriv] = group_masks(self, protected_column.attr("iloc")[py::cast(*firsts)].attr("to_numpy")());
    auto priv_of = flags(priv, firsts->size()), unpriv_of = flags(unpriv, firsts->size());
    auto [codes, known] = sp::category_codes(protected_column);
    std::vector<std::uint8_t> priv_by_code(known + 1, 0), unpriv_by_code(known + 1, 0);  // the last: missing
    const std::int64_t *c = codes.data();
    // Fills the tables by code, with slot `known` for missing values. For known = 2, codes 1, 0,
    // 1, -1 and first rows 0, 1, 3, the slots 1, 0 and 2 are filled; the loop over rows then gives
    // row 2 the flags found at row 0. A code without a first row keeps 0, in neither group.
    for (size_t k = 0; k < firsts->size(); ++k) {
        std::int64_t code = c[(*firsts)[k]];
        size_t slot = code < 0 ? known : static_cast<size_t>(code);
        priv_by_code[slot] = priv_of.data()[k];
        unpriv_by_code[slot] = unpriv_of.data()[k];
    }
    py::array_t<std::uint8_t> priv_rows(static_cast<py::ssize_t>(rows)), unpriv_rows(static_cast<py::ssize_t>(rows));
    std::uint8_t *p = priv_rows.mutable_data(), *u = unpriv_rows.mutable_data();
    for (size_t r = 0; r < rows; ++r) {
        size_t slot = c[r] < 0 ? known : static_cast<size_t>(c[r]);
        p[r] = priv_by_code[slot];
        u[r] = unpriv_by_code[slot];
    }
    return {priv_rows, unpriv_rows};
}

// Real values of a column as float64 (missing as NaN), or None when they are not numbers.
py::object real_values(py::handle series) {
    py::object dtype = series.attr("dtype");
    bool numpy_dtype = py::isinstance(dtype, np("dtype"));
    // Booleans, signed and unsigned integers and floats convert directly. Object columns are tried
    // below, since they may hold numbers; remaining kinds, such as dates, and pandas' own
    // extension types give None.
    if (numpy_dtype && py::str("biuf").contains(dtype.attr("kind")))
        return np("ascontiguousarray")(series.attr("to_numpy")(), py::arg("dtype") = "float64");
    if (!numpy_dtype || !py::str(dtype.attr("kind")).equal(py::str("O"))) return py::none();
    try {
        return np("ascontiguousarray")(series.attr("to_numpy")(), py::arg("dtype") = "float64");
    } catch (const py::error_already_set &e) {
        // Only the errors that mean "not a number" turn into None. Others, such as running out of
        // memory, go on to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

// The mean of the finite entries: 1, NaN, 3 gives 2.0. One NaN or infinity would otherwise spoil
// the whole mean, and a column with no finite entry gives 0.0 instead of the mean of nothing.
double centre(py::handle values) {
    py::object finite = np("isfinite")(values);
    if (!truthy(finite.attr("any")())) return 0.0;
    return sp::cast<double>(np("mean")(at(values, finite)), "mean");
}

// The pair that `_native_split_score` returns, a tag and the capsule that owns the model.
// skew_score_native reads the capsule at index 1, so the order matters.
py::object declare(std::unique_ptr<native::DeclaredModel> declared) {
    return py::make_tuple(py::str("model"), native::model_capsule(std::move(declared)));
}

// The declaration made once per tree and reused while the fields it reads are the same objects.
py::object declared_once(py::handle self, const std::function<py::object()> &make) {
    // `measure` is read with a fallback because the skew tree never sets one. A further field read
    // by `skew_native` or `measure_native` belongs in this key, or a stale model would outlive a
    // change to it.
    py::tuple key = py::make_tuple(self.attr("bias_params"), py::getattr(self, "measure", py::none()),
                                   self.attr("score_feature"), self.attr("categorical"));
    return native::declared_once(self, key, make);
}

py::object skew_native(const sp::Args &a) {
    py::object self = a["self"];
    // The model does the work of these methods itself, so a subclass that replaces one of them
    // would be ignored; None keeps such a tree on the Python calls.
    if (!inherited(self, "RukoSkewDecisionTree", "skew_calculation") ||
        !inherited(self, "RukoSkewDecisionTree", "get_y_masked_feature"))
        return py::none();
    py::object protected_column = table_column(self, "_x_table", self.attr("bias_params").attr("protected"));
    py::object outcome = table_column(self, "_y_table", py::none());
    if (protected_column.is_none() || outcome.is_none()) return py::none();
    auto rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    if (py::len(outcome) != rows) return py::none();
    // One byte per row of the table, not of a node: the declared model covers the whole table and
    // is later asked about rows by number.
    auto positive = flags(sp::equals(outcome.attr("to_numpy")(), self.attr("bias_params").attr("positive_outcome_label")),
                          rows);
    auto [priv, unpriv] = group_flags(self, protected_column, rows);
    py::array_t<std::uint8_t> classes(static_cast<py::ssize_t>(rows));
    std::uint8_t *c = classes.mutable_data();
    const std::uint8_t *p = positive.data(), *g1 = priv.data(), *g2 = unpriv.data();
    // Packs the three answers into one byte per row. A privileged row with the positive outcome
    // carries kPositive and kPrivileged together; a row in neither group carries at most kPositive
    // and so belongs to no rate.
    for (size_t r = 0; r < rows; ++r)
        c[r] = static_cast<std::uint8_t>((p[r] ? kernels::SkewSides::kPositive : 0) |
                                         (g1[r] ? kernels::SkewSides::kPrivileged : 0) |
                                         (g2[r] ? kernels::SkewSides::kUnprivileged : 0));
    auto declared = std::make_unique<native::DeclaredModel>();
    declared->model = std::make_unique<kernels::SkewSides>(classes.data());
    // The model was given only a bare pointer into `classes`. Holding the array beside it keeps
    // that memory alive as long as the declaration.
    declared->keep = {classes};
    return declare(std::move(declared));
}

// The proxy and correlation trees: Pearson's coefficient (pearsons, pointbiserial), Cramer's V
// (cramersv) or the rank-biserial correlation (rankbiserial) as the tree's measure, over all rows (proxy) or per group (correlation).
py::object measure_native(py::handle self, bool per_group) {
    // A measure without a kernel of its own, such as one supplied by the caller, yields nothing
    // here and is scored by calling it.
    auto kind = builtins::kernel_of<kernels::CorrelationMeasure>(self.attr("measure"));
    if (!kind) return py::none();
    bool pearson = *kind == kernels::CorrelationMeasure::pearson, rank = *kind == kernels::CorrelationMeasure::rank_biserial;
    const char *owner = per_group ? "RukoCorrelationDecisionTree" : "RukoProxyDecisionTree";
    if (!inherited(self, owner, "get_y_masked_feature")) return py::none();
    if (per_group && !inherited(self, owner, "corr_diff_abs")) return py::none();
    py::object score = table_column(self, "_x_table", self.attr("score_feature"));
    py::object other = table_column(self, "_y_table", py::none());
    if (score.is_none() || other.is_none()) return py::none();
    auto rows = sp::cast<size_t>(self.attr("number_of_samples"), "number_of_samples");
    if (py::len(other) != rows) return py::none();
    bool score_first = self.attr("categorical").contains(self.attr("score_feature"));
    // The same orientation as `oriented_value`, with the categorical side first when there is one.
    // The rank-biserial branch relies on it: it takes categories from `first` and numbers from
    // `second`.
    py::object first = score_first ? score : other, second = score_first ? other : score;
    auto declared = std::make_unique<native::DeclaredModel>();
    // Stays as constructed for the proxy tree, which compares all rows at once; the correlation
    // tree points it at its two flag arrays.
    kernels::Groups groups;
    if (per_group) {
        py::object protected_column = table_column(self, "_x_table", self.attr("bias_params").attr("protected"));
        if (protected_column.is_none()) return py::none();
        auto [priv, unpriv] = group_flags(self, protected_column, rows);
        groups = {priv.data(), unpriv.data()};
        // `groups` holds raw pointers into these two arrays, so they have to live as long as the
        // model. The branches below append to `keep` instead of assigning it, which would drop
        // them.
        declared->keep = {priv, unpriv};
    }
    size_t group_count = per_group ? 2 : 1;
    if (pearson) {
        py::object fa = real_values(first), fb = real_values(second);
        if (fa.is_none() || fb.is_none()) return py::none();
        sp::Doubles va = sp::as_contiguous<double>(fa), vb = sp::as_contiguous<double>(fb);
        // The means go in along with the data; they are taken over the whole columns, not per
        // group or per node.
        declared->model = std::make_unique<kernels::PearsonSides>(va.data(), vb.data(), groups, centre(fa), centre(fb));
        declared->keep.insert(declared->keep.end(), {va, vb});
    } else if (rank) {
        // A missing category takes the measure's general path; so does a column of many categories.
        sp::Codes ca = sp::factorize(first);
        py::object fb = real_values(second);
        if (ca.has_missing || ca.categories > 64 || fb.is_none()) return py::none();
        sp::Doubles vb = sp::as_contiguous<double>(fb);
        declared->model = std::make_unique<kernels::RankBiserialSides>(ca.codes.data(), ca.categories, vb.data(), groups);
        declared->keep.insert(declared->keep.end(), {ca.codes, vb});
    } else {
        sp::Codes ca = sp::factorize(first), cb = sp::factorize(second);
        // Tables past this size are cheaper to score per candidate.
        if ((1 + ca.categories * cb.categories) * group_count > 4096) return py::none();
        declared->model = std::make_unique<kernels::CramerSides>(ca.codes.data(), ca.categories, cb.codes.data(),
                                                                 cb.categories, groups);
        declared->keep.insert(declared->keep.end(), {ca.codes, cb.codes});
    }
    return declare(std::move(declared));
}

// ---------------------------------------------------------------- proxy tree

py::object proxy_init(const sp::Args &a) {
    py::object self = a["self"];
    // Comes before the choice of measure, which reads `categorical` and `cat_sets` from the tree;
    // this constructor does not set them itself.
    init_engine(a, true);
    set_measures(a);
    py::object categorical = self.attr("categorical");
    py::object score_feature = a["score_feature"];
    py::object protected_column = a["bias_params"].attr("protected");
    py::object measure;
    if (categorical.contains(score_feature)) {
        if (categorical.contains(protected_column)) measure = a["cat_cat_measure"];
        else measure = category_count(self, score_feature) > 2 ? a["cat_cont_measure"] : a["binary_cont_measure"];
    } else if (!categorical.contains(protected_column)) {
        // Both columns continuous: no category count exists to choose by.
        measure = a["cont_cont_measure"];
    } else {
        measure = category_count(self, protected_column) > 2 ? a["cat_cont_measure"] : a["binary_cont_measure"];
    }
    self.attr("measure") = measure;
    return py::none();
}

py::object proxy_score(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    py::object score_values = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    py::object protected_values = self.attr("get_y_masked_feature")(anode);
    // The sign is dropped because a strong negative association counts as much as a positive one:
    // -0.8 scores 0.8. A measure that is undefined on these rows comes back as NaN and becomes
    // None, no score.
    py::object v = sp::builtin("abs")(oriented_value(self, score_values, protected_values));
    if (truthy(np("isnan")(v))) return py::none();
    return v;
}

py::object proxy_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    // Both columns are fetched once for the node, and the side masks then cut them further. This
    // works because the masks have one entry per row of the node, in the same order.
    py::object score_values = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    py::object protected_values = self.attr("get_y_masked_feature")(anode);
    return split_frame(a, [] {}, [&](py::handle side) {
        return sp::builtin("abs")(oriented_value(self, at(score_values, side), at(protected_values, side)));
    });
}

void publish_proxy(py::module_ m) {
    sp::ClassBuilder c(kModule, "RukoProxyDecisionTree");
    Params params = concat({leading_params(), measure_params(), column_params(), limit_params()});
    params.push_back(param("split_on_features", optional_of(ann_str(), "Sequence"), py::none()));
    params.push_back({"kwargs", sp::no_default(), Kind::var_keyword});
    c.method("__init__", params, proxy_init);
    add_is_split(c, [](const sp::Args &a) {
        // Neither of the two columns being compared may be split on. The other two trees exclude
        // only the score feature, so they can split on the protected column.
        py::object self = a["self"];
        return split_feature_filter(a, {self.attr("bias_params").attr("protected"), self.attr("score_feature")});
    });
    add_calculate_score(c, proxy_score);
    add_score_split(c, proxy_split);
    add_title(c, "Proxy RCA Decision Tree ", true);
    c.method("_native_split_score", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return declared_once(self, [&] { return measure_native(self, false); });
    });
    c.make_class(m, py::make_tuple(engine()),
                 "Segments where a feature is strongly associated with the protected attribute.");
}

// ---------------------------------------------------------------- correlation tree

py::object correlation_init(const sp::Args &a) {
    py::object self = a["self"];
    init_engine(a, false);
    set_measures(a);
    py::object score_feature = a["score_feature"];
    py::object measure;
    if (self.attr("categorical").contains(score_feature)) {
        // `target_continuous` matters only for a categorical score feature; it separates two
        // categorical columns from a categorical and a continuous one.
        if (!truthy(a["target_continuous"])) measure = a["cat_cat_measure"];
        else measure = category_count(self, score_feature) > 2 ? a["cat_cont_measure"] : a["binary_cont_measure"];
    } else {
        py::object target = a["y"].attr("iloc").attr("__getitem__")(
            py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
        // Taken from the first column of the caller's `y`. pandas counts a missing value as a
        // distinct one, so a target of 0, 1 and NaN has 3 and gets `cat_cont_measure`.
        size_t distinct = py::len(sp::cached_attr("pandas", "unique")(target));
        measure = distinct > 2 ? a["cat_cont_measure"] : a["binary_cont_measure"];
    }
    self.attr("measure") = measure;
    return py::none();
}

py::object correlation_score(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    py::object x_mask = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    py::object y_mask = self.attr("get_y_masked_feature")(anode);
    auto [priv, unpriv] = group_masks(self, protected_values(self, anode));
    return group_gap(self, x_mask, y_mask, priv, unpriv);
}

py::object correlation_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    py::object x_mask = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    py::object y_mask = self.attr("get_y_masked_feature")(anode);
    // Declared out here so that both lambdas share them by reference: the first assigns them after
    // the size test, the second cuts them down to a side.
    py::object priv, unpriv;
    return split_frame(
        a, [&] { std::tie(priv, unpriv) = group_masks(self, protected_values(self, anode)); },
        [&](py::handle side) {
            // Goes through the tree's method, so a subclass's own `corr_diff_abs` takes effect.
            // That is why measure_native declines once it is replaced. The keywords have to match
            // the parameter names published below.
            return self.attr("corr_diff_abs")(py::arg("x_mask") = at(x_mask, side), py::arg("y_mask") = at(y_mask, side),
                                              py::arg("mask_priv") = at(priv, side),
                                              py::arg("mask_unpriv") = at(unpriv, side));
        });
}

void publish_correlation(py::module_ m) {
    sp::ClassBuilder c(kModule, "RukoCorrelationDecisionTree");
    Params params = concat({leading_params(), measure_params(), column_params()});
    // Stands between the column lists and the limits, so positional callers have to pass it before
    // `threshold`.
    params.push_back(plain("target_continuous", py::bool_(false)));
    params = concat({params, limit_params()});
    params.push_back({"kwargs", sp::no_default(), Kind::var_keyword});
    c.method("__init__", params, correlation_init);
    add_is_split(c, [](const sp::Args &a) { return split_feature_filter(a, {a["self"].attr("score_feature")}); });
    c.method("corr_diff_abs",
             {param("x_mask", ann_array()), param("y_mask", ann_array()), param("mask_priv", ann_array()),
              param("mask_unpriv", ann_array())},
             [](const sp::Args &a) {
                 return group_gap(a["self"], a["x_mask"], a["y_mask"], a["mask_priv"], a["mask_unpriv"]);
             },
             "The absolute gap of the measure between the privileged and the unprivileged rows.", sp::typing("Any"));
    add_calculate_score(c, correlation_score);
    add_score_split(c, correlation_split);
    add_title(c, "Correlation RCA Decision Tree ", false);
    c.method("_native_split_score", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return declared_once(self, [&] { return measure_native(self, true); });
    });
    c.make_class(m, py::make_tuple(engine()),
                 "Segments where a feature's relation to the target differs between the privileged and the "
                 "unprivileged group.");
}

// ---------------------------------------------------------------- skew tree

py::object skew_init(const sp::Args &a) {
    py::object self = a["self"];
    init_engine(a, false);
    // Only these two fields are stored: the score is a gap of rates and needs no measure.
    self.attr("bias_params") = a["bias_params"];
    self.attr("score_feature") = a["score_feature"];
    return py::none();
}

double count_true(py::handle mask) { return sp::cast<double>(np("count_nonzero")(mask), "count"); }

py::object skew_calculation(const sp::Args &a) {
    py::object self = a["self"];
    // Compared with the label once for both groups; the rows of each group are then picked out by
    // the masks.
    py::object positive = sp::equals(a["y_mask"], self.attr("bias_params").attr("positive_outcome_label"));
    py::object land = np("logical_and");
    double unpriv_pos = count_true(land(a["mask_unpriv"], positive)), unpriv = count_true(a["mask_unpriv"]);
    double priv_pos = count_true(land(a["mask_priv"], positive)), priv = count_true(a["mask_priv"]);
    // With 3 of 10 unprivileged and 6 of 10 privileged rows positive, the rates are 0.3 and 0.6
    // and the score is 0.3. A group without rows has rate 0.0 rather than a division by zero, so
    // the score is then the other group's rate.
    double unpriv_frac = unpriv > 0.0 ? unpriv_pos / unpriv : 0.0;
    double priv_frac = priv > 0.0 ? priv_pos / priv : 0.0;
    return py::float_(std::fabs(unpriv_frac - priv_frac));
}

// The node score from the declared row classes, when nothing the score reads is overridden and
// the node's x and y rows are one array; None otherwise (the score then goes through the calls).
py::object skew_score_native(py::handle self, py::handle anode) {
    // Longer than the list in skew_native, because this path also stands in for fetching the
    // protected column and takes the declaration as it comes. Replacing one of the four sends the
    // score through the Python calls.
    for (const char *name : {"skew_calculation", "get_x_masked_feature", "get_y_masked_feature", "_native_split_score"})
        if (!inherited(self, "RukoSkewDecisionTree", name)) return py::none();
    py::object rows = anode.attr("x_int_mask");
    // A class byte joins the outcome from y with the group from x for the same row number, so a
    // single list of rows has to serve both tables.
    if (!rows.is(anode.attr("y_int_mask"))) return py::none();
    py::object declared = self.attr("_native_split_score")();
    if (declared.is_none()) return py::none();
    const native::DeclaredModel *held = native::declared_model(py::tuple(declared)[1]);
    // The capsule is read back as a general declaration; if it is absent or holds another kind of
    // model, the Python calls take over.
    const auto *model = held ? dynamic_cast<const kernels::SkewSides *>(held->model.get()) : nullptr;
    if (!model) return py::none();
    auto r = sp::as_contiguous<std::int64_t>(rows);
    auto total = sp::cast<std::int64_t>(self.attr("number_of_samples"), "number_of_samples");
    const std::int64_t *p = r.data();
    auto count = static_cast<size_t>(r.size());
    // The model knows its bytes only by a pointer, without a length, so row numbers are checked
    // before the loop that uses them. One outside 0 to total - 1 gives up the fast path instead of
    // reading beyond the array.
    for (size_t i = 0; i < count; ++i)
        if (p[i] < 0 || p[i] >= total) return py::none();
    // The loop touches only plain memory and the model, no Python objects, which is what allows it
    // to run without the interpreter lock. `r` keeps the row numbers alive meanwhile.
    double score = sp::without_gil([&] {
        double stats[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < count; ++i) model->add(static_cast<size_t>(p[i]), stats);
        return model->score(stats);
    });
    return py::float_(score);
}

py::object skew_score(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    py::object fast = skew_score_native(self, anode);
    // None means the fast path does not apply, not a score of zero; a zero score is a float object
    // and is returned here.
    if (!fast.is_none()) return fast;
    py::object protected_column = protected_values(self, anode);
    py::object y_mask = self.attr("get_y_masked_feature")(anode);
    auto [priv, unpriv] = group_masks(self, protected_column);
    return self.attr("skew_calculation")(py::arg("y_mask") = y_mask, py::arg("mask_priv") = priv,
                                         py::arg("mask_unpriv") = unpriv);
}

py::object skew_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"];
    py::object protected_column = protected_values(self, anode);
    py::object y_mask = self.attr("get_y_masked_feature")(anode);
    py::object priv, unpriv;
    // The protected values were already fetched above; just the membership tests wait until the
    // split has passed the size test.
    return split_frame(
        a, [&] { std::tie(priv, unpriv) = group_masks(self, protected_column); },
        [&](py::handle side) {
            // Both group masks are cut by the same side as the outcomes, so the three arrays stay
            // aligned row by row.
            return self.attr("skew_calculation")(py::arg("y_mask") = at(y_mask, side),
                                                 py::arg("mask_priv") = at(priv, side),
                                                 py::arg("mask_unpriv") = at(unpriv, side));
        });
}

void publish_skew(py::module_ m) {
    sp::ClassBuilder c(kModule, "RukoSkewDecisionTree");
    Params params = concat({leading_params(), column_params(), limit_params()});
    params.push_back({"kwargs", sp::no_default(), Kind::var_keyword});
    c.method("__init__", params, skew_init);
    add_is_split(c, [](const sp::Args &a) { return split_feature_filter(a, {a["self"].attr("score_feature")}); });
    add_calculate_score(c, skew_score);
    c.method("skew_calculation",
             {param("y_mask", ann_array()), param("mask_priv", ann_array()), param("mask_unpriv", ann_array())},
             skew_calculation,
             "The absolute gap between the positive-outcome rates of the unprivileged and the privileged rows.",
             sp::typing("Any"));
    add_score_split(c, skew_split);
    add_title(c, "Skew RCA Decision Tree ", false);
    c.method("_native_split_score", {}, [](const sp::Args &a) {
        // The declaration is made inside the callback, so an unchanged tree reuses its row classes
        // instead of building them again for each node.
        py::object self = a["self"];
        return declared_once(self, [&] { return skew_native(a); });
    });
    c.make_class(m, py::make_tuple(engine()),
                 "Segments where the positive-outcome rates of the privileged and the unprivileged group differ.");
}

}  // namespace

void publish(py::module_ m) {
    // The names the module takes from elsewhere, as its own attributes.
    for (const char *name : {"Any", "Callable", "List", "Optional", "Sequence"}) m.attr(name) = sp::typing(name);
    m.attr("logging") = sp::import("logging");
    m.attr("Counter") = sp::cached_attr("collections", "Counter");
    // numpy and pandas become attributes `np` and `pd` that are resolved on first use, in keeping
    // with the deferred annotations above.
    sp::lazy_names(m, {sp::imported("np", "numpy", ""), sp::imported("pd", "pandas", "")});
    for (const char *name : {"RukoBaseDecisionTree", "TreeNode"})
        m.attr(name) = sp::cached_attr("ruko.algorithms.abstract_decision_tree", name);
    for (const char *name : {"MeasureCallback", "pearsons", "cramersv", "rankbiserial", "pointbiserial"})
        m.attr(name) = sp::cached_attr("ruko.measures", name);
    m.attr("BiasParams") = sp::cached_attr("ruko.biasparams", "BiasParams");
    // Each call creates its class with the engine as its base, so the engine's module has to be
    // importable by this point.
    publish_proxy(m);
    publish_correlation(m);
    publish_skew(m);
}

}  // namespace ruko::algorithms::bias_decision_trees
