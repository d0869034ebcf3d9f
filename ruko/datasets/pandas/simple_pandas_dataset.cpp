/*
 * Builds the Python classes of a pandas-backed dataset and of its prediction cache, with the
 * helpers for checksums, row filtering and value comparison that they use. Constructing a dataset
 * runs the mixin's set-up, then sums the checksums over the tables found on the object, and starts
 * without a prediction cache. Filtering evaluates a condition per segment and constructs a new
 * dataset from the rows kept. Caching predictions creates the cache object on first use and
 * refills that same object afterwards; queries on it go through a memo that is reset whenever its
 * table changes.
 */
#include "ruko/datasets/pandas/simple_pandas_dataset.h"

#include "ruko/datasets/abstract_dataset.h"
#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/detail/conditions.h"
#include "ruko/datasets/simple_dataset.h"
#include "ruko/datasets/utils.h"
#include "ruko/support/interface.h"

namespace ruko::datasets::pandas::simple_pandas_dataset {

namespace sp = ruko::support;
namespace cond = ruko::datasets::pandas::conditions;

namespace {
const char *const kModule = "ruko.datasets.pandas.simple_pandas_dataset";
// The number of query answers one prediction cache keeps, each a table of rows, so it bounds
// memory as well as time.
const size_t kMemoSize = 128;
// The false says that this cache has no protected label: its constructor takes three arguments and
// its get_protected answers None.
const PredictionCacheKind kSimpleCache{kModule, "SimplePandasPredictionCache", false};

using datasets::abstract_dataset::segment;
using sp::empty_text;

std::string condition_text(py::handle condition) {
    // Checked before the cast so that a wrong argument, None included, ends in a TypeError that
    // names its type.
    if (!py::isinstance<py::str>(condition))
        sp::raise_type_error("A condition must be a text, not " + py::repr(py::type::of(condition)).cast<std::string>());
    return condition.cast<std::string>();
}

// The rows of `table` at the true positions of `mask` (a boolean numpy array), row labels kept.
py::object rows_where(py::object table, py::object mask) {
    // Rows are taken by position, so repeated or unordered row labels do not matter: a mask of
    // [True, False, True] takes positions 0 and 2.
    return table.attr("take")(sp::numpy().attr("flatnonzero")(mask));
}
}  // namespace

// ---------------------------------------------------------------- checksums

void Checksums::add(const char *key, py::handle part, bool hashed) {
    // A part that is not hashed still gets its entry, as the checksum text of 0, and leaves the
    // total unchanged.
    py::int_ value(0);
    if (hashed) {
        // A series becomes a table of one column first, so that targets and feature tables go
        // through the same hash.
        py::object table = py::isinstance(part, sp::cached_attr("pandas", "Series")) ? part.attr("to_frame")()
                                                                                      : py::reinterpret_borrow<py::object>(part);
        value = datasets::utils::hash_pandas_df(table);
    }
    parts[key] = py::str(datasets::utils::checksum_text(value));
    // Python integers add without overflow, and a sum does not depend on the order in which the
    // parts are added.
    total = total.attr("__add__")(value);
}

void Checksums::add_predictions(py::handle dataset, bool hashed) {
    // Without predictions the three keys are left out of the parts altogether, rather than entered
    // as 0.
    if (!py::bool_(dataset.attr("has_predictions"))) return;
    for (auto [key, field] : {std::pair{"prediction_train", "_prediction_train"}, {"prediction_valid", "_prediction_valid"},
                              {"prediction_test", "_prediction_test"}})
        add(key, dataset.attr(field), hashed);
}

py::str Checksums::overall() const {
    // The mask is 2^128 - 1, built from Python integers because it is wider than C++'s built-in
    // 64-bit types. It keeps the low 128 bits of the sum: a total of 2^128 + 5 gives 5.
    py::int_ mask = py::int_(1).attr("__lshift__")(128).attr("__sub__")(1);
    return py::str(datasets::utils::checksum_text(total.attr("__and__")(mask)));
}

// ---------------------------------------------------------------- filtering and comparison

std::array<py::object, 3> filter_masks(py::object self, py::object condition, py::object dataset_segment) {
    // Both arrays and the result share one order: training, validation, testing. Callers index
    // their own tables by it.
    const char *members[] = {"TRAINING", "VALIDATION", "TESTING"};
    const char *tables[] = {"_all_training", "_all_validation", "_all_testing"};
    std::string text = condition_text(condition);
    bool all = dataset_segment.equal(segment("ALL"));
    std::array<py::object, 3> masks;
    for (int i = 0; i < 3; ++i) {
        if (all || dataset_segment.equal(segment(members[i])))
            masks[i] = cond::evaluate(self.attr(tables[i]), text);
        else
            masks[i] = py::none();
    }
    return masks;
}

py::str filtered_name(py::object self, py::object condition) {
    // The condition follows the name after a bar: "loans" filtered by "age > 30" is named
    // "loans|age > 30".
    return py::str(py::str(self.attr("name")).cast<std::string>() + "|" + condition_text(condition));
}

bool same_values(py::handle a, py::handle b) {
    py::object np = sp::numpy();
    // As plain arrays the values are compared by position; row labels play no part.
    py::object left = np.attr("asarray")(a), right = np.attr("asarray")(b);
    // Lengths are compared first, as the elementwise steps below need arrays of equal length.
    if (py::len(left) != py::len(right)) return false;
    if (py::len(left) == 0) return true;
    py::object isna = sp::cached_attr("pandas", "isna");
    py::object missing_left = np.attr("asarray")(isna(left)), missing_right = np.attr("asarray")(isna(right));
    // NaN is not equal to itself, so missing values are compared by where they stand: [1, NaN]
    // matches [1, NaN] but not [NaN, 1]. Past this check one mask of present values fits both
    // sides.
    if (py::bool_(missing_left.attr("__ne__")(missing_right).attr("any")())) return false;
    py::object present = missing_left.attr("__invert__")();
    try {
        return py::bool_(np.attr("equal")(left[present], right[present]).attr("all")());
    } catch (py::error_already_set &e) {
        // Values numpy cannot compare (no loop for the two types) are not equal.
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

bool compare_feature_or_target(py::object self, py::object other, py::object afeature) {
    // The target is read through its own attribute instead of feature(). Which case applies is
    // decided by the target name of `self` alone.
    if (!py::object(self.attr("target_name")).equal(afeature)) return same_values(self.attr("feature")(afeature), other.attr("feature")(afeature));
    return same_values(self.attr("target"), other.attr("target"));
}

// ---------------------------------------------------------------- prediction cache

namespace {

py::object memo_query(py::object self, py::object condition) {
    // The function below runs only when the memo has no answer for the condition. It tries a mask
    // that the dataset already evaluated, then falls back to evaluating the condition on the
    // cached table.
    return sp::lru_memo(self.attr("_memo"), condition, kMemoSize, [&]() -> py::object {
        py::object cache = self.attr("_cache");
        py::object eval_cache = self.attr("_eval_cache");
        // A mask of the dataset's validation rows serves only a table of those rows.
        if (!eval_cache.is_none() && py::bool_(eval_cache.attr("__contains__")(condition))) {
            py::object mask = eval_cache[condition];
            // Lengths are what is compared here: a mask of 500 entries is passed over for a table
            // of 200 rows, and the condition is evaluated instead.
            if (py::len(mask) == py::len(cache))
                return rows_where(cache, sp::numpy().attr("asarray")(mask, py::arg("dtype") = "bool"));
        }
        std::string text = condition_text(condition);
        // The evaluator is made at the first condition that needs it and then serves later ones on
        // the same table; set_cache drops it because it is bound to that table.
        if (self.attr("_evaluator").is_none()) self.attr("_evaluator") = cond::make_evaluator(cache);
        return rows_where(cache, cond::evaluator_mask(self.attr("_evaluator"), text));
    });
}

}  // namespace

void publish_prediction_cache(py::module_ m, const PredictionCacheKind &kind) {
    sp::ClassBuilder c(kind.module, kind.class_name);
    // Copied out of `kind`, so that the functions stored in the class hold the value and not a
    // reference to the argument.
    bool with_protected = kind.with_protected;
    using P = std::vector<sp::Param>;
    // The order of these parameters is the order in which cache_predictions appends its arguments,
    // which are passed by position. Change both together.
    P labels = with_protected ? P{{"df"}, {"target_label"}, {"protected_label"}, {"predicted_label"}}
                              : P{{"df"}, {"target_label"}, {"predicted_label"}};
    // The table is renumbered from 0; memoised answers of an earlier table are dropped with it.
    auto set_cache = [with_protected](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        // reset_index returns a new table, so the caller's table keeps its own row labels.
        self.attr("_cache") = a["df"].attr("reset_index")(py::arg("drop") = true);
        self.attr("_target_label") = a["target_label"];
        if (with_protected) self.attr("_protected_label") = a["protected_label"];
        self.attr("_predicted_label") = a["predicted_label"];
        // Both hold results of the previous table: kept, they would answer with its rows. The
        // masks in _eval_cache are left in place, so a refilled cache goes on using them.
        self.attr("_memo") = sp::ordered_dict();
        self.attr("_evaluator") = py::none();
        return py::none();
    };
    c.method("__init__", labels, [set_cache](const sp::Args &a) -> py::object {
        // Set before anything else, since memo_query reads this attribute even when set_eval_cache
        // was not called.
        a["self"].attr("_eval_cache") = py::none();
        return set_cache(a);
    });
    c.method("get_cache_query", {{"condition"}}, [](const sp::Args &a) { return memo_query(a["self"], a["condition"]); });
    py::str empty("");
    // The cached rows, or one of their columns, under a condition (all rows for the empty text).
    auto getter = [&](const char *name, const char *label_field) {
        // A null label field becomes the empty text, which stands for whole rows. The copy is
        // captured by value, so the stored method owns its text.
        std::string field = label_field ? label_field : "";
        c.method(name, {{"condition", empty}}, [field](const sp::Args &a) -> py::object {
            py::object self = a["self"], condition = a["condition"];
            // For an empty condition this is the cached table itself, not a copy, so changing it
            // in place changes the cache. Other conditions go through the Python method
            // get_cache_query, and so through the memo.
            py::object rows = empty_text(condition) ? py::object(self.attr("_cache")) : py::object(self.attr("get_cache_query")(condition));
            return field.empty() ? rows : py::object(rows[self.attr(field.c_str())]);
        });
    };
    getter("get_data", nullptr);
    getter("get_target", "_target_label");
    // The method exists in both kinds with the same parameter, so callers can ask for protected
    // values without knowing the kind.
    if (with_protected) getter("get_protected", "_protected_label");
    else c.method("get_protected", {{"condition", empty}}, [](const sp::Args &) -> py::object { return py::none(); });
    getter("get_predicted", "_predicted_label");
    c.method("set_eval_cache", {{"eval_cache"}}, [](const sp::Args &a) -> py::object {
        a["self"].attr("_eval_cache") = a["eval_cache"];
        return py::none();
    });
    c.method("set_cache", labels, set_cache);
    make_over_tables(c, m, {}, abstract_dataset::prediction_cache_class());
}

py::object make_over_tables(sp::ClassBuilder &c, py::module_ m, std::vector<py::object> leading, py::object generic,
                            const char *doc) {
    // The leading bases come before the generic one, so their methods win where both define the
    // same name. Everything is captured by value, which keeps the function usable after this call
    // returns.
    auto bases = [leading, generic](py::object parameterised) {
        py::list all;
        for (const py::object &base : leading) all.append(base);
        all.append(parameterised);
        return py::tuple(all);
    };
    // Parameterised with its own type variables, the generic gives a base that needs no pandas
    // types; the function passed to make_abc builds the bases over DataFrame and Series when it is
    // called.
    py::object stand_in = generic[py::tuple(generic.attr("__parameters__"))];
    return c.make_abc(m, bases(stand_in), doc, [bases, generic] {
        return bases(sp::interface::subscript(generic, {sp::cached_attr("pandas", "DataFrame"),
                                                        sp::cached_attr("pandas", "Series")}));
    });
}

void cache_predictions(py::object self, py::object predictions, py::object prediction_name, py::object condition,
                       const PredictionCacheKind &kind) {
    py::object table = predictions;
    // The condition is evaluated on the predictions table itself, so the columns it names must be
    // found there. An empty condition keeps every row.
    if (!empty_text(condition)) table = rows_where(predictions, cond::evaluate(predictions, condition_text(condition)));
    py::list labels;
    labels.append(table);
    labels.append(self.attr("target_name"));
    if (kind.with_protected) labels.append(self.attr("protected_name"));
    labels.append(prediction_name);
    py::object existing = self.attr("_prediction_cache");
    if (!existing.is_none()) {
        // The existing object is refilled rather than replaced, so code that already holds it sees
        // the new predictions, and its evaluated masks stay attached.
        existing.attr("set_cache")(*labels);
        return;
    }
    py::object cache = sp::cached_attr(kind.module, kind.class_name)(*labels);
    // The new cache is given the validation segment's masks, which memo_query looks up by
    // condition. It is stored on the dataset only after this step, so a failure here leaves no
    // half-prepared cache behind.
    cache.attr("set_eval_cache")(self.attr("_eval_cache")[segment("VALIDATION")]);
    self.attr("_prediction_cache") = cache;
}

// ---------------------------------------------------------------- the dataset

namespace {

// This list serves twice: as the leading constructor parameters, in this order, and as the
// arguments handed on to the mixin. Reordering it changes what positional arguments mean.
const char *const kMixinParams[] = {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
                                    "x_test", "y_test", "prediction_test", "feature_names", "categorical_features",
                                    "continuous_features", "date_features", "id_features", "history", "target_name",
                                    "prediction_name", "name"};

// The constructor; `how` says how the dataset may hold the tables (see
// base_pandas_dataset::Construction).
void init(const sp::Args &a, const base_pandas_dataset::Construction &how) {
    py::object self = a["self"];
    py::dict kwargs;
    for (const char *k : kMixinParams) kwargs[k] = a[k];
    kwargs["target_categorical"] = a["target_categorical"];
    kwargs["prediction_categorical"] = a["prediction_categorical"];
    // Has to come first: the checksums below read the tables back from the object's attributes.
    base_pandas_dataset::init_mixin(self, kwargs, how);
    // An algorithmic dataset skips the hashing of its tables. Its parts are then all the checksum
    // text of 0, and so is its overall checksum.
    bool hashed = !py::bool_(a["is_algorithmic"]);
    Checksums sums;
    for (auto [key, field] : {std::pair{"x_train", "_x_train"}, {"x_valid", "_x_valid"}, {"x_test", "_x_test"},
                              {"y_train", "_y_train"}, {"y_valid", "_y_valid"}, {"y_test", "_y_test"}})
        sums.add(key, self.attr(field), hashed);
    sums.add_predictions(self, hashed);
    self.attr("_checksum") = sums.parts;
    self.attr("_overall_checksum") = sums.overall();
    // None makes the first cache_predictions call create a cache object.
    self.attr("_prediction_cache") = py::none();
}

// The function published as SimplePandasDataset.__init__.
py::object &published_init() {
    // Holds None until publish stores the method. pybind11's call-once storage is not destroyed at
    // exit, so the reference is not released after the interpreter has shut down.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::none()); }).get_stored();
}

}  // namespace

py::object construct(py::dict kwargs, const base_pandas_dataset::Construction &how) {
    // Needs publish to have run: both the class, looked up by name, and the stored constructor
    // come from it.
    return base_pandas_dataset::construct(sp::cached_attr(kModule, "SimplePandasDataset"), published_init(), kwargs, how, init);
}

void publish(py::module_ m) {
    publish_prediction_cache(m, kSimpleCache);
    sp::ClassBuilder c(kModule, "SimplePandasDataset");
    std::vector<sp::Param> params;
    for (const char *n : kMixinParams) params.push_back({n, py::none()});
    params.push_back({"target_categorical", py::bool_(true)});
    params.push_back({"prediction_categorical", py::bool_(true)});
    params.push_back({"is_algorithmic", py::bool_(false)});
    published_init() = c.method("__init__", params, [](const sp::Args &a) -> py::object {
        init(a, base_pandas_dataset::Construction{});
        return py::none();
    });
    c.method("compare_feature", {{"other_dataset"}, {"afeature"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], other = a["other_dataset"];
        // Datasets of different sizes are told apart before any column is read.
        if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return py::bool_(false);
        return py::bool_(compare_feature_or_target(self, other, a["afeature"]));
    });
    c.method("filter", {{"condition"}, {"dataset_segment", segment("ALL")}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        auto masks = filter_masks(self, a["condition"], a["dataset_segment"]);
        const char *xs[] = {"_x_train", "_x_valid", "_x_test"}, *ys[] = {"_y_train", "_y_valid", "_y_test"};
        const char *x_args[] = {"x_train", "x_valid", "x_test"}, *y_args[] = {"y_train", "y_valid", "y_test"};
        py::dict kwargs;
        for (int i = 0; i < 3; ++i) {
            py::object x = self.attr(xs[i]), y = self.attr(ys[i]);
            // Features and target are cut with the same mask, which keeps their rows aligned.
            // Without a mask the new dataset is given the very same table object.
            kwargs[x_args[i]] = masks[i].is_none() ? x : x[masks[i]];
            kwargs[y_args[i]] = masks[i].is_none() ? y : y[masks[i]];
        }
        kwargs["feature_names"] = self.attr("all_feature_names");
        kwargs["categorical_features"] = self.attr("categorical_features");
        kwargs["continuous_features"] = self.attr("continuous_features");
        kwargs["date_features"] = self.attr("date_feature_names");
        kwargs["id_features"] = self.attr("id_feature_names");
        kwargs["history"] = self.attr("history");
        kwargs["name"] = filtered_name(self, a["condition"]);
        kwargs["target_name"] = self.attr("target_name");
        kwargs["target_categorical"] = self.attr("target_categorical");
        // Spares the filtered dataset the hashing of its tables. Datasets filtered from different
        // data thus share one checksum, and the name is what carries the condition.
        kwargs["is_algorithmic"] = py::bool_(true);
        return sp::cached_attr(kModule, "SimplePandasDataset")(**kwargs);
    });
    c.method("cache_predictions", {{"predictions"}, {"prediction_name"}, {"condition"}}, [](const sp::Args &a) -> py::object {
        cache_predictions(a["self"], a["predictions"], a["prediction_name"], a["condition"], kSimpleCache);
        return py::none();
    });
    c.method("get_predictions_cache", {}, [](const sp::Args &a) -> py::object { return a["self"].attr("_prediction_cache"); });
    // The mixin is listed as a leading base, so its methods take precedence over those of the
    // generic dataset class.
    make_over_tables(c, m, {base_pandas_dataset::mixin_class()}, simple_dataset::simple_dataset_class(),
                     "Implementation of the Simple dataset class using pandas and numpy");
}

}  // namespace ruko::datasets::pandas::simple_pandas_dataset
