/*
 * Each wrapper keeps an optional unfitted estimator in `model_architecture` and what predicts in
 * `model_fitted`; fitting moves from the first to the second, and predicting and scoring read the
 * second. The classes are built at start-up by the publish functions, with the base class first
 * because the others look it up by name as their parent. The precalculated wrapper has no
 * estimator: it finds each asked row in a stored table through an index cached per tuple of key
 * columns. The free functions at the end work on a wrapper from outside: they refit it for a
 * repair, or save, restore and compare its fit fields.
 */
#include "ruko/model.h"

#include <memory>

#include "kernels/row_lookup.h"
#include "ruko/support/arrays.h"
#include "ruko/support/model_input.h"
#include "ruko/support/values.h"

namespace ruko::model {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.model";

// Works only once publish_base_model has put the class into the module, so that function has to
// run before a derived class is published or constructed.
py::object base_model() { return sp::cached_attr(kModule, "BaseModel"); }

// NAME + "_" + a version-1 UUID. The node is random (multicast bit set, as RFC 4122 asks for a
// node that is no hardware address), so stored labels do not carry the machine's address.
py::object default_label(py::handle self) {
    // Bit 40 is the lowest bit of the first of the node's six bytes, which is the multicast bit: a
    // random node of 0 becomes 0x010000000000.
    py::object node = sp::cached_attr("secrets", "randbits")(48).attr("__or__")(py::int_(1LL << 40));
    py::object uuid = sp::cached_attr("uuid", "uuid1")(py::arg("node") = node);
    // NAME is read from the object's own class, so a subclass labels itself: a default random
    // forest gets "RandomForest_" and the UUID.
    return py::str(py::str(py::type::of(self).attr("NAME")).cast<std::string>() + "_" + py::str(uuid).cast<std::string>());
}

// Sets the four fields that the other methods rely on. BaseModel's constructor calls it, and
// PrecalculatedModel calls it directly. Only a label of None is replaced; an empty string is kept
// as given.
void init_base(py::handle self, py::handle fitted, py::handle architecture, py::handle label) {
    self.attr("model_architecture") = architecture;
    self.attr("model_fitted") = fitted;
    // Tells whether a fit ran through this wrapper, not whether it can predict: it starts false
    // even when a fitted estimator is passed in.
    self.attr("_model_fit_run") = py::bool_(false);
    self.attr("model_label") = label.is_none() ? default_label(self) : py::reinterpret_borrow<py::object>(label);
}

// A value counts as given unless it is None or its truth test says false; a truth test that
// raises (an unfitted scikit-learn ensemble's __len__) counts as given.
bool given(py::handle value) {
    if (value.is_none()) return false;
    return sp::truthy_or(value, true);
}

void publish_base_model(py::module_ m) {
    sp::ClassBuilder c(kModule, "BaseModel");
    c.ns["NAME"] = py::str("BaseModel");
    // All three are keyword-only, so the subclasses pass them by name.
    c.method("__init__",
             {{"model_fitted", py::none(), sp::Kind::keyword_only},
              {"model_architecture", py::none(), sp::Kind::keyword_only},
              {"model_label", py::none(), sp::Kind::keyword_only}},
             [](const sp::Args &a) -> py::object {
                 init_base(a["self"], a["model_fitted"], a["model_architecture"], a["model_label"]);
                 return py::none();
             });
    c.method("fit", {{"x"}, {"y"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object architecture = self.attr("model_architecture");
        // Without an architecture this does nothing and raises nothing, which is why
        // fit_for_repair treats such a model separately.
        if (!architecture.is_none()) {
            // Keeps what the estimator's `fit` returns, so that has to be the fitted object. A
            // scikit-learn estimator returns itself, and both fields then hold the same object. If
            // `fit` raises, neither field of the wrapper changes.
            self.attr("model_fitted") = architecture.attr("fit")(a["x"], a["y"]);
            self.attr("_model_fit_run") = py::bool_(true);
        }
        return self;
    }, "Run the model fit");
    c.method("predict", {{"x"}}, [](const sp::Args &a) -> py::object {
        py::object fitted = a["self"].attr("model_fitted");
        // An unfitted model answers None here, whereas `score` raises a ValueError.
        if (fitted.is_none()) return py::none();
        return fitted.attr("predict")(a["x"]);
    }, "Predict");
    c.method("score", {{"x"}, {"y"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object fitted = self.attr("model_fitted");
        if (fitted.is_none()) sp::raise_value_error("Fit model before calculating the score.");
        // PrecalculatedModel is its own `model_fitted`; without the identity test its `score`
        // would call itself without end. It goes on to the accuracy of its predictions instead, as
        // does an estimator that has no `score`.
        if (!fitted.is(self) && py::hasattr(fitted, "score")) return fitted.attr("score")(a["x"], a["y"]);
        return sp::cached_attr("sklearn.metrics", "accuracy_score")(a["y"], self.attr("predict")(a["x"]));
    });
    c.property("has_model_fit_run", [](py::object s) { return s.attr("_model_fit_run"); });
    // Differs from has_model_fit_run: a Model built from a fitted estimator is fitted at once,
    // though its own fit has not run.
    c.property("isfitted", [](py::object s) { return py::bool_(!s.attr("model_fitted").is_none()); });
    c.make_class(m, py::tuple());
}

void publish_user_model(py::module_ m) {
    sp::ClassBuilder c(kModule, "Model");
    c.ns["NAME"] = py::str("UserModel");
    c.method("__init__",
             {{"model_architecture", py::none()}, {"model_fitted", py::none()}, {"model_label", py::none()},
              {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
             [](const sp::Args &a) -> py::object {
                 // One of the two is enough. When both are given, both are kept, and the next
                 // `fit` replaces the fitted one with the result of fitting the architecture.
                 if (!given(a["model_architecture"]) && !given(a["model_fitted"]))
                     sp::raise_value_error("model_architecture or model_fitted must be provided");
                 // Further keyword arguments are accepted by the signature but not passed on.
                 base_model().attr("__init__")(a["self"], py::arg("model_fitted") = a["model_fitted"],
                                               py::arg("model_architecture") = a["model_architecture"],
                                               py::arg("model_label") = a["model_label"]);
                 return py::none();
             });
    c.make_class(m, py::make_tuple(base_model()), "User supplied dataset model");
}

// A default classifier: a new estimator made by `make` with fixed settings; further named
// options are accepted and ignored.
void publish_default(py::module_ m, const char *cls, const char *name, const char *doc,
                     std::function<py::object()> make) {
    sp::ClassBuilder c(kModule, cls);
    c.ns["NAME"] = py::str(name);
    // `make` is captured by value because the constructor outlives this call. It runs once per
    // constructed object, so two wrappers never share an estimator, and the estimator's library is
    // looked up only when a wrapper is constructed.
    c.method("__init__", {{"model_label", py::none()}, {"kwargs", sp::no_default(), sp::Kind::var_keyword}},
             [make](const sp::Args &a) -> py::object {
                 base_model().attr("__init__")(a["self"], py::arg("model_architecture") = make(),
                                               py::arg("model_label") = a["model_label"]);
                 return py::none();
             });
    c.make_class(m, py::make_tuple(base_model()), doc);
}

// ---------------------------------------------------------------- precalculated predictions

// The stored rows of one set of key columns, indexed once: per column the distinct stored values
// (a pandas Index, whose get_indexer gives pandas' equality) and the stored codes; the kernel finds
// the last stored row for a row of codes.
struct StoredKeys {
    py::object features;             // the table the index was built from
    std::vector<py::object> values;  // per key column: pandas.Index of its distinct values
    std::vector<py::object> codes;   // per key column: int64 codes of the stored rows (kept alive)
    // Built from raw pointers into `codes`. As the last member it is destroyed first, while those
    // arrays still exist.
    std::unique_ptr<kernels::RowLookup> lookup;
};

// Turns each key column into integer codes and indexes the rows of codes. The capsule returned
// owns the StoredKeys and deletes it when its last reference goes; if a step raises before that,
// the unique_ptr frees it.
py::object build_stored_keys(py::object features, py::list keys) {
    auto stored = std::make_unique<StoredKeys>();
    stored->features = features;
    py::object table = features[keys];  // KeyError for a key column the table lacks
    std::vector<const int64_t *> columns;
    for (size_t j = 0; j < py::len(keys); ++j) {
        // Selected by position, since a label that occurs twice would give a table instead of one
        // column.
        py::object column = table.attr("iloc")[py::make_tuple(sp::builtin("slice")(py::none()), j)];
        // Without the sentinel a missing value gets a code of its own: 5, 7, 5, NaN becomes the
        // codes 0, 1, 0, 2 with the values 5, 7, NaN. A missing value that is asked for can then
        // match a stored one, and -1 stays free to mean "not stored".
        py::tuple codes_and_values = sp::pandas().attr("factorize")(column, py::arg("use_na_sentinel") = false);
        sp::Contiguous<int64_t> codes = sp::as_contiguous<int64_t>(codes_and_values[0]);
        columns.push_back(codes.data());
        stored->codes.push_back(codes);
        stored->values.push_back(sp::pandas().attr("Index")(codes_and_values[1]));
    }
    size_t rows = py::len(table);
    stored->lookup = std::make_unique<kernels::RowLookup>(columns, rows);
    return py::capsule(stored.release(), [](void *p) { delete static_cast<StoredKeys *>(p); });
}

// Translates the asked rows into the codes of the stored columns, finds their positions in the
// stored table and returns the predictions there, in the order of the asked rows.
py::object precalculated_predict(py::object self, py::object x) {
    py::object features = self.attr("features");
    py::object label = self.attr("prediction_label");
    py::object frame_type = sp::cached_attr("pandas", "DataFrame");
    // Anything but a DataFrame has no column names, so it must have the stored columns without the
    // prediction, in stored order: a table of a, b and pred takes rows of a and b. A DataFrame may
    // name fewer columns or another order, and only the columns it names are compared.
    if (!py::isinstance(x, frame_type)) {
        py::list names(features.attr("columns"));
        names.attr("remove")(label);
        x = frame_type(x, py::arg("columns") = names);
    }
    py::list keys(x.attr("columns"));
    // The stored table never changes: each set of key columns is indexed once.
    py::dict lookups = self.attr("_lookups");
    // The order of the columns is part of the key: (a, b) and (b, a) get an index each, because
    // the codes are later matched by column position.
    py::tuple key_tuple(keys);
    // The identity test rebuilds an index when `features` has been set to another table.
    // StoredKeys holds a reference to its table, so a new table cannot turn up at the old one's
    // address.
    if (!lookups.contains(key_tuple) ||
        !static_cast<StoredKeys *>(lookups[key_tuple].cast<py::capsule>().get_pointer())->features.is(features))
        lookups[key_tuple] = build_stored_keys(features, keys);
    auto *stored = static_cast<StoredKeys *>(lookups[key_tuple].cast<py::capsule>().get_pointer());

    size_t rows = py::len(x);
    // Keeps the code arrays alive while the kernel reads them through `asked_ptrs`. Growing this
    // vector moves only the handles, not the data they point to.
    std::vector<sp::Contiguous<int64_t>> asked;
    std::vector<const int64_t *> asked_ptrs;
    for (size_t j = 0; j < stored->values.size(); ++j) {
        py::object column = x.attr("iloc")[py::make_tuple(sp::builtin("slice")(py::none()), j)];
        // A value that is not stored gets -1: with stored values 5 and 7, asking for 7 and 9 gives
        // 1 and -1.
        asked.push_back(sp::as_contiguous<int64_t>(stored->values[j].attr("get_indexer")(column)));
        asked_ptrs.push_back(asked.back().data());
    }
    py::array_t<int64_t> positions(static_cast<py::ssize_t>(rows));
    int64_t *out = positions.mutable_data();
    // The interpreter lock is released here, so the lambda must use only the raw pointers and the
    // row count taken beforehand, and no Python object.
    sp::without_gil([&] { stored->lookup->find(asked_ptrs, rows, out); return 0; });
    py::object predictions = features[label];
    bool unmatched = false;
    // A negative position marks a row with no stored match, and a single one fails the whole call.
    for (size_t i = 0; i < rows; ++i) unmatched = unmatched || out[i] < 0;
    // `iloc` would read -1 as the last row, so positions are used only when all are matched. For
    // predictions 0, 1, 1 the positions 2, 0 give 1, 0, numbered afresh from 0.
    py::object chosen = unmatched ? py::object(py::none())
                                  : predictions.attr("iloc")[positions].attr("reset_index")(py::arg("drop") = true);
    // `chosen` is None when a row is unmatched, so that test must come first. A stored prediction
    // that is missing is refused like a row that is not stored.
    if (unmatched || py::bool_(chosen.attr("isnull")().attr("any")()))
        sp::raise(PyExc_Exception, "Attempt to predict for non-precalculated value(s).");
    return chosen;
}

void publish_precalculated(py::module_ m) {
    sp::ClassBuilder c(kModule, "PrecalculatedModel");
    c.ns["NAME"] = py::str("Precalculated");
    c.method("__init__", {{"features"}, {"prediction_label"}, {"model_label", py::none()}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        // Passing itself as the fitted model makes `isfitted` true from the start, and there is no
        // architecture to fit.
        init_base(self, self, py::none(), a["model_label"]);
        // reset_index returns a new table, so the caller's own table keeps its index.
        self.attr("features") = a["features"].attr("reset_index")(py::arg("drop") = true);
        self.attr("prediction_label") = a["prediction_label"];
        self.attr("_lookups") = py::dict();
        return py::none();
    });
    // Ignores the data and returns None rather than the model, so a call cannot be chained onto
    // it.
    c.method("fit", {{"x"}, {"y"}}, [](const sp::Args &) -> py::object { return py::none(); });
    c.method("predict", {{"x"}}, [](const sp::Args &a) { return precalculated_predict(a["self"], a["x"]); });
    c.make_class(m, py::make_tuple(base_model()));
}

}  // namespace

bool holds_fitted_only(py::handle model) {
    // The default classifiers and PrecalculatedModel derive from BaseModel, not from Model, so
    // they give false here.
    if (!py::isinstance(model, sp::cached_attr(kModule, "Model"))) return false;
    return py::getattr(model, "model_architecture", py::none()).is_none() &&
           !py::getattr(model, "model_fitted", py::none()).is_none();
}

py::object unfitted_copy(py::handle model, const std::string &who) {
    py::object fitted = model.attr("model_fitted");
    try {
        return sp::cached_attr("sklearn.base", "clone")(fitted);
    } catch (py::error_already_set &e) {
        // Only ordinary exceptions are explained; a KeyboardInterrupt or SystemExit goes on
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // Trailing full stops and spaces are cut from the reason, since the message goes on with
        // its own full stop.
        std::string name = sp::type_name(fitted), why = py::str(e.value());
        while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
        py::raise_from(e, PyExc_ValueError,
                       (who + " cannot refit the model: the ruko.Model holds only a fitted " + name +
                        " (no model_architecture), so the repair fits an unfitted copy of it with the same settings, "
                        "and scikit-learn's clone cannot copy a " + name + ": " + why +
                        ". Give the model as ruko.Model(model_architecture=...) with an unfitted estimator instead.")
                           .c_str());
        // raise_from has set the ValueError in Python with the clone's error as its cause; this
        // picks it up and throws it as a C++ exception.
        throw py::error_already_set();
    }
}

void fit_for_repair(py::handle model, py::handle features, py::handle target, const std::string &who) {
    py::object y = target.attr("to_numpy")();
    if (!holds_fitted_only(model)) {
        model.attr("fit")(sp::fit_rows(features), y);
        return;
    }
    py::object copy = unfitted_copy(model, who);
    // An estimator fitted on named columns learns the same columns in the same order again.
    py::object x = sp::fitted_feature_names(model).is_none() ? sp::fit_rows(features) : sp::model_rows(model, features);
    // The wrapper is changed only after this fit has succeeded, so a failure leaves it with its
    // old estimator. The column names above also had to be read while that estimator was still in
    // place.
    copy.attr("fit")(x, y);
    model.attr("model_fitted") = copy;
    // The wrapper's own `fit` did not run, so the flag is set here by hand. The architecture stays
    // None, so a later repair takes this path again.
    model.attr("_model_fit_run") = py::bool_(true);
}

namespace {
const char *const kFitFields[] = {"model_architecture", "model_fitted", "_model_fit_run"};
}  // namespace

// Holds references, not copies: putting the state back restores which objects the wrapper holds,
// not what they contained if they were refitted in place meanwhile.
py::object fit_state(py::handle model) {
    py::dict state;
    // A field the wrapper lacks is left out, so put_fit_state does not add it later.
    for (const char *field : kFitFields)
        if (py::hasattr(model, field)) state[field] = model.attr(field);
    return state;
}

void put_fit_state(py::handle model, py::handle state) {
    for (auto item : py::reinterpret_borrow<py::dict>(state)) py::setattr(model, item.first, item.second);
}

bool holds_fit_state(py::handle model, py::handle state) {
    py::dict held = py::reinterpret_borrow<py::dict>(state);
    // Compares by identity and leaves the fit flag out. A first fit that turns `model_fitted` from
    // None into the estimator gives false; a refit that returns the same estimator gives true.
    for (const char *field : {"model_architecture", "model_fitted"}) {
        if (!held.contains(field)) continue;
        if (!py::getattr(model, field, py::none()).is(held[field])) return false;
    }
    return true;
}

py::object estimator_copy(py::handle estimator) {
    // Both functions are looked up before the `try`, so a failing import raises instead of moving
    // on to the next. A deep copy, unlike a clone, keeps the fit the estimator has.
    for (py::object copy : {sp::cached_attr("sklearn.base", "clone"), sp::cached_attr("copy", "deepcopy")}) {
        try {
            return copy(estimator);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

void publish(py::module_ m) {
    // Has to come first: every later call here names BaseModel as the parent class.
    publish_base_model(m);
    publish_user_model(m);
    // The fixed random_state makes repeated fits on the same data repeatable; n_jobs of -1 uses
    // all processors.
    publish_default(m, "DefaultRandomForestClassifier", "RandomForest", " Wrapper for sklearn Random Forest Classifier", [] {
        return sp::cached_attr("sklearn.ensemble", "RandomForestClassifier")(
            py::arg("n_estimators") = 100, py::arg("min_samples_leaf") = 3, py::arg("max_features") = 0.5,
            py::arg("max_depth") = 30, py::arg("n_jobs") = -1, py::arg("oob_score") = false, py::arg("random_state") = 4);
    });
    publish_default(m, "DefaultXGBoostClassifier", "XGBoost", " Wrapper for XGBoost Classifier", [] {
        return sp::cached_attr("xgboost", "XGBClassifier")(py::arg("eval_metric") = "logloss", py::arg("random_state") = 4,
                                                           py::arg("verbosity") = 0, py::arg("silent") = true);
    });
    publish_default(m, "DefaultLogisticRegression", "LogisticRegression", " Wrapper for sklearn Logistic Regression model", [] {
        return sp::cached_attr("sklearn.linear_model", "LogisticRegression")(py::arg("random_state") = 4, py::arg("max_iter") = 1000);
    });
    publish_precalculated(m);
}
}  // namespace ruko::model
