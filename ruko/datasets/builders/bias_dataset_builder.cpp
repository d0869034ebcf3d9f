/*
 * Builds datasets that carry a protected attribute by wrapping the simple builder's factories. A
 * table factory reads the protected column from a shallow copy of the table, or draws a random 0/1
 * one when none is named, lets the base factory settle target and roles, then adds the protected
 * values and name to the builder it gets back. The array factories wrap arrays in data frames and
 * call the table factories; the entry points join features and targets, run a factory and build.
 * build reads either whole-table data cut by positions or separately stored parts, so one of the
 * two must be filled first.
 */
#include "ruko/datasets/builders/bias_dataset_builder.h"

#include "ruko/datasets/builders/simple_dataset_builder.h"
#include "ruko/datasets/pandas/bias_pandas_dataset.h"
#include "ruko/support/name_lists.h"

namespace ruko::datasets::builders::bias_dataset_builder {
namespace sp = ruko::support;
namespace simple = ruko::datasets::builders::simple_dataset_builder;

namespace {

const char *const kModule = "ruko.datasets.builders.bias_dataset_builder";
// These names are at once the parameter names of the split factories, the keywords passed on and
// the words in error messages; their order also fixes the index of a split in the arrays below.
const char *const kSplitNames[] = {"training", "validation", "testing"};

py::object bias_builder_class() { return sp::cached_attr(kModule, "BiasDatasetBuilder"); }

using sp::truthy;
using sp::contains;

// The simple builder's member `name` bound to `cls`, as super() in a class method gives it.
py::object base_member(py::handle cls, const char *name) {
    // super gets this class, not cls: with a subclass as cls, super(cls, cls) would find the
    // method here again and recurse without end. Binding to cls makes the base factory create a
    // cls instance, which has the add_protected_ setters the callers use next.
    return sp::builtin("super")(bias_builder_class(), cls).attr(name);
}

// The invented protected attribute: a name from the seeded generator's first draw, then one draw
// of 0/1 values per table that receives the column.
struct RandomProtected {
    py::object generator;
    py::object name;
    explicit RandomProtected(py::handle seed) {
        // One generator gives the name and then the values, so the same seed and the same table
        // lengths repeat both. Drawing in another order would change the column for a given seed.
        generator = sp::cached_attr("numpy.random", "RandomState")(seed);
        // The upper bound is exclusive, so the number is 1 to 999; padded to four digits, 7 gives
        // the name protected_feature0007.
        py::object number = generator.attr("randint")(1, 1000);
        name = py::str("protected_feature") + sp::builtin("format")(number, "04");
        // Creating this struct already warns, so the factories create it only when no protected
        // attribute is named.
        sp::cached_attr("warnings", "warn")(
            py::str("No protected attribute given: the random 0/1 column '{}' serves as the protected attribute.")
                .format(name),
            sp::builtin("UserWarning"), py::arg("stacklevel") = 3);
    }
    // Advances the shared generator although the method is const, so a second table continues the
    // sequence instead of repeating the first table's values.
    py::object values(py::handle table) const {
        py::list choices;
        choices.append(0);
        choices.append(1);
        return generator.attr("choice")(choices, py::len(table));
    }
};

// None must stay None: the base factory guesses the categorical columns only when it gets None,
// while an empty list says there are none. The copy is needed because drop_name removes from the
// list in place.
py::object copied_list(py::handle names) {
    return names.is_none() ? py::object(py::none()) : py::object(sp::builtin("list")(names));
}

void drop_name(py::handle names, py::handle name) {
    if (!names.is_none() && contains(names, name)) names.attr("remove")(name);
}

// A table of our own over the caller's columns: columns added to or deleted from it never
// reach the caller's table, and no column data is copied.
py::object own_table(py::handle table) { return table.attr("copy")(py::arg("deep") = false); }

// The last column label of `table`: the target when none is named.
py::object last_label(py::handle table) {
    py::object columns = table.attr("columns");
    return columns[py::int_(py::len(columns) - 1)];
}

// ---------------------------------------------------------------- factories

// What both table factories read first: the protected feature named (None: a random one is
// added), the target named, and whether the protected column stays among the features.
struct ProtectedChoice {
    py::object protected_name, target;
    bool retain;
};
ProtectedChoice protected_choice(const sp::Args &a) {
    return {a["protected_feature"], a["target_feature"], truthy(a["retain_protected_feature"])};
}

py::object from_dataframe(const sp::Args &a) {
    // Text given for a role list is refused first, before copied_list could turn a string into a
    // list of its letters.
    simple::refuse_texts_as_role_lists(a);
    py::object cls = a["cls"];
    auto [protected_name, target, retain] = protected_choice(a);
    py::object table = own_table(a["x"]);
    py::object categorical = copied_list(a["cat_features"]);
    py::object protected_values;
    if (protected_name.is_none()) {
        // The same seed goes to the base factory below, so one number fixes both the random column
        // and the row split. The target needs settling only when the column stays: with retain
        // false the column is deleted again before the base factory picks the last label.
        RandomProtected random(a["random_seed"]);
        // The target is settled first, so the appended column can never become it.
        if (!truthy(target) && retain && py::len(table.attr("columns")) > 0) target = last_label(table);
        protected_name = random.name;
        table.attr("__setitem__")(protected_name, random.values(table));
    } else if (!contains(table.attr("columns"), protected_name)) {
        simple::raise_dataset_error("Protected feature " + py::str(protected_name).cast<std::string>() +
                                    " not present in dataframe.");
    }
    // This read has to come before the deletion below. The base factory works on a deep copy, so
    // the number conversion it does on a retained column does not reach these values.
    protected_values = table[protected_name].attr("copy")();
    if (!retain) {
        // The name has to leave the categorical list together with the column, as the base factory
        // raises DatasetError for a categorical name it cannot find in the table.
        drop_name(categorical, protected_name);
        table.attr("__delitem__")(protected_name);
    }
    py::dict kwargs;
    kwargs["x"] = table;
    kwargs["cat_features"] = categorical;
    kwargs["target_feature"] = target;
    for (const char *k : {"train_valid_test_splits", "prediction_feature", "cont_features", "id_features", "date_features",
                          "dataset_name", "convert_date_cols", "datetime_format", "random_seed"})
        kwargs[k] = a[k];
    // The base factory knows nothing of protected data, so values and name are added to the
    // builder it returns; the later calls go to what the setter before them returned.
    py::object builder = base_member(cls, "from_dataframe")(**kwargs);
    builder = builder.attr("add_protected_data")(protected_values);
    return builder.attr("add_protected_name")(protected_name);
}

py::object from_split_dataframes(const sp::Args &a) {
    py::object cls = a["cls"];
    auto [protected_name, target, retain] = protected_choice(a);
    py::object categorical = copied_list(a["cat_features"]);
    py::object tables[3];
    for (int i = 0; i < 3; ++i) tables[i] = a[kSplitNames[i]].is_none() ? py::object(py::none()) : own_table(a[kSplitNames[i]]);
    if (protected_name.is_none()) {
        RandomProtected random(a["random_seed"]);
        // The first given table with columns decides the target; the base factory later insists on
        // equal column sets, so the label has to exist in the others too. Without this step a
        // retained random column, appended last, would be picked as the target. The test is for
        // None, as in the base split factory, which does not read an empty name as absent.
        if (target.is_none() && retain)
            for (const py::object &table : tables)
                if (!table.is_none() && py::len(table.attr("columns")) > 0) {
                    target = last_label(table);
                    break;
                }
        protected_name = random.name;
        for (const py::object &table : tables)
            if (!table.is_none()) table.attr("__setitem__")(protected_name, random.values(table));
    } else {
        for (int i = 0; i < 3; ++i)
            if (!tables[i].is_none() && !contains(tables[i].attr("columns"), protected_name))
                simple::raise_dataset_error("Protected feature " + py::str(protected_name).cast<std::string>() +
                                            " not present in " + kSplitNames[i] + " dataframe.");
    }
    py::object protected_parts[3];
    // The protected parts do not pass through the base factory, so the number conversion is done
    // here, one split at a time. A split that is not given gets an empty int64 series, the same
    // kind of value that reset uses.
    for (int i = 0; i < 3; ++i)
        protected_parts[i] = tables[i].is_none() ? simple::empty_int_series()
                                                 : simple::to_numeric_or_same(tables[i][protected_name].attr("copy")());
    if (!retain) {
        // Only now may the column go, as its values were copied out above. The given tables lose
        // it together, so their column sets stay equal for the base factory's check.
        for (const py::object &table : tables)
            if (!table.is_none()) table.attr("__delitem__")(protected_name);
        drop_name(categorical, protected_name);
    }
    py::dict kwargs;
    for (int i = 0; i < 3; ++i) kwargs[kSplitNames[i]] = tables[i];
    kwargs["cat_features"] = categorical;
    kwargs["target_feature"] = target;
    // random_seed is left out: the base split factory has no such parameter and would raise
    // TypeError, and here the seed serves the random column alone.
    for (const char *k : {"prediction_feature", "cont_features", "id_features", "date_features", "convert_date_cols",
                          "datetime_format", "dataset_name"})
        kwargs[k] = a[k];
    py::object builder = base_member(cls, "from_split_dataframes")(**kwargs);
    // These setters write fields outside the ones that record_own_parts noted, so holds_own_parts
    // still answers true in build.
    builder = builder.attr("add_protected_training_data")(protected_parts[0]);
    builder = builder.attr("add_protected_validation_data")(protected_parts[1]);
    builder = builder.attr("add_protected_testing_data")(protected_parts[2]);
    return builder.attr("add_protected_name")(py::arg("protected_name") = protected_name);
}

// Keywords common to both array factories. The split proportions, seed and retention are not here
// because from_split_nparrays has no such parameters; called from it, from_split_dataframes uses
// its defaults, seed 2 and no retention.
const char *const kPassedOn[] = {"target_feature", "prediction_feature", "cat_features", "cont_features",
                                 "id_features",    "date_features",      "convert_date_cols", "datetime_format",
                                 "dataset_name",   "protected_feature"};

py::object from_nparray(const sp::Args &a) {
    sp::refuse_text_as_names(a["feature_names"], "feature_names");
    simple::refuse_texts_as_role_lists(a);
    // The shape is checked before pandas sees the array, so a mismatch ends in DatasetError: an
    // array of shape (100, 4) needs exactly 4 names.
    simple::check_array_columns(a["x"], a["feature_names"],
                                "The number of feature names does not match the number of columns in the provided array.");
    py::dict kwargs;
    kwargs["x"] = sp::cached_attr("pandas", "DataFrame")(a["x"], py::arg("columns") = a["feature_names"]);
    for (const char *k : kPassedOn) kwargs[k] = a[k];
    for (const char *k : {"train_valid_test_splits", "random_seed", "retain_protected_feature"}) kwargs[k] = a[k];
    return a["cls"].attr("from_dataframe")(**kwargs);
}

py::object from_split_nparrays(const sp::Args &a) {
    // The three arrays are required here, unlike the tables of from_split_dataframes: None has
    // zero dimensions and fails the check.
    for (const char *split : kSplitNames)
        simple::check_array_columns(
            a[split], a["feature_names"],
            std::string("The number of feature names does not match the number of columns in the ") + split + " array.");
    py::dict kwargs;
    for (const char *split : kSplitNames)
        kwargs[split] = sp::cached_attr("pandas", "DataFrame")(a[split], py::arg("columns") = a["feature_names"]);
    for (const char *k : kPassedOn) kwargs[k] = a[k];
    return a["cls"].attr("from_split_dataframes")(**kwargs);
}

// ---------------------------------------------------------------- build and entry points

py::object build(const sp::Args &a) {
    py::object self = a["self"];
    // Raises DatasetError when there is neither a split of whole-table data nor a stored part with
    // rows. The split flag selects the source: whole-table data to be cut by positions, or the
    // parts stored one by one.
    simple::Positions p = simple::split_positions(self);
    // keys, sources and fields share their first index k (features, target, protected,
    // prediction), and the second index of keys and fields is the split: keys[2][1] is
    // protected_valid, filled from protected_validation_data. A new row has to be added at the
    // same place in the three tables.
    const char *keys[4][3] = {{"x_train", "x_valid", "x_test"},
                              {"y_train", "y_valid", "y_test"},
                              {"protected_train", "protected_valid", "protected_test"},
                              {"prediction_train", "prediction_valid", "prediction_test"}};
    py::dict kwargs;
    if (p.split) {
        py::object sources[4] = {self.attr("feature_data"), self.attr("target_data"), self.attr("protected_data"),
                                 self.attr("prediction_data")};
        for (int k = 0; k < 4; ++k) {
            if (sources[k].is_none()) {
                for (int i = 0; i < 3; ++i) kwargs[keys[k][i]] = py::none();
                continue;
            }
            // One set of positions cuts the sources, which keeps the features, target and
            // protected value of a row together. protected_data therefore needs a row for every
            // row of feature_data; a position past its end raises IndexError.
            auto parts = simple::split_rows(sources[k], p);
            for (int i = 0; i < 3; ++i) kwargs[keys[k][i]] = parts[static_cast<size_t>(i)];
        }
    } else {
        const char *fields[4][3] = {{"training_data", "validation_data", "test_data"},
                                    {"training_target", "validation_target", "test_target"},
                                    {"protected_training_data", "protected_validation_data", "protected_testing_data"},
                                    {"training_prediction", "validation_prediction", "test_prediction"}};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) kwargs[keys[k][i]] = self.attr(fields[k][i]);
    }
    py::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    kwargs["col"] = col;
    for (const char *field : {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name",
                              "target_categorical", "prediction_categorical"})
        kwargs[field] = self.attr(field);
    return datasets::pandas::bias_pandas_dataset::construct(kwargs, simple::built_construction(p.split || simple::holds_own_parts(self)));
}

py::dict protected_arguments(const sp::Args &a) {
    py::dict kwargs = simple::factory_keywords(a);
    // Without bias_params the protected feature is None, which makes the factory invent a random
    // column. The entry's flag says remove and the factory's says retain, so it is negated: the
    // default of true gives retain false.
    py::object params = a["bias_params"];
    kwargs["protected_feature"] = params.is_none() ? py::object(py::none()) : params.attr("protected");
    kwargs["retain_protected_feature"] = py::bool_(!truthy(a["remove_protected_from_features"]));
    return kwargs;
}

py::object dataset_entry(const sp::Args &a) {
    simple::refuse_texts_as_entry_lists(a);
    py::dict kwargs = protected_arguments(a);
    // A target table's columns are joined after the features, so with no label given the last
    // column, and with it the target, comes from the target table.
    kwargs["x"] = simple::join_target(a["features"], a["target"]);
    kwargs["train_valid_test_splits"] = a["train_valid_test_splits"];
    kwargs["random_seed"] = a["random_seed"];
    // The builder class is named outright and cls is not read, so a subclass that calls this entry
    // point still gets a dataset from BiasDatasetBuilder.
    py::object dataset = bias_builder_class().attr("from_dataframe")(**kwargs).attr("build")();
    simple::register_creation(a["register_creation"], dataset);
    return dataset;
}

py::object datasets_entry(const sp::Args &a) {
    py::dict kwargs = protected_arguments(a);
    auto tables = simple::split_tables({a["training_features"], a["training_target"], a["validation_features"],
                                        a["validation_target"], a["testing_features"], a["testing_target"]});
    for (int i = 0; i < 3; ++i) kwargs[kSplitNames[i]] = tables[i];
    // No seed is passed, so a random protected column is drawn with the factory's default seed of
    // 2 and repeats for tables of the same lengths.
    py::object dataset = bias_builder_class().attr("from_split_dataframes")(**kwargs).attr("build")();
    simple::register_creation(a["register_creation"], dataset);
    return dataset;
}

py::object bias_params_entry(const sp::Args &a) {
    // A given record is returned as it is, and the other five arguments are then ignored.
    if (!a["bias_params"].is_none()) return a["bias_params"];
    py::dict kwargs;
    for (const char *k : {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"})
        kwargs[k] = a[k];
    return sp::cached_attr("ruko.biasparams", "BiasParams")(**kwargs);
}

// Leaving out default_value makes the parameter required; an optional one has to pass None
// explicitly, as t.none does.
sp::Param param(const char *name, py::object annotation, py::object default_value = sp::no_default()) {
    return sp::Param{name, std::move(default_value), sp::Kind::positional_or_keyword, std::move(annotation)};
}

// The annotations of the builder's signatures.
struct Annotations {
    // none is Python's None, used as a default value; no is the marker for nothing given, used
    // where a method has no return annotation.
    py::object none = py::none(), no = sp::no_default();
    py::object str = sp::builtin("str"), boolean = sp::builtin("bool"), integer = sp::builtin("int");
    // The pandas and numpy types are deferred, so that making the signatures need not load either
    // library.
    py::object frame = sp::deferred_attr("pandas", "DataFrame"), series = sp::deferred_attr("pandas", "Series");
    py::object ndarray = sp::deferred_attr("numpy", "ndarray");
    py::object names = sp::typing("List")[str];
    py::object optional_names = sp::typing("Optional")[names];
    py::object optional_str = sp::typing("Optional")[str];
    py::object optional_frame = simple::optional_frame_annotation();
    py::object optional_params = sp::typing("Optional")[sp::cached_attr("ruko.biasparams", "BiasParams")];
    py::object ratios = sp::typing("Tuple")[py::make_tuple(sp::builtin("float"), sp::builtin("float"), sp::builtin("float"))];
};

// The names the module shows besides its class.
void publish_names(py::module_ m) {
    for (const char *name : {"List", "Optional", "Tuple"}) m.attr(name) = sp::typing(name);
    sp::lazy_names(m, {sp::imported("np", "numpy", ""), sp::imported("pd", "pandas", ""),
                       sp::imported("RandomState", "numpy.random", "RandomState")});
    m.attr("BiasParams") = sp::cached_attr("ruko.biasparams", "BiasParams");
    for (const char *name : {"use_config_for_missing_args", "use_config_section_for_missing_args"})
        m.attr(name) = sp::cached_attr("ruko.config", name);
    for (const char *name : {"Events", "handle_event"}) m.attr(name) = sp::cached_attr("ruko.db.events", name);
    m.attr("split_dataset") = sp::cached_attr("ruko.utils", "split_dataset");
    m.attr("BiasDataset") = sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset");
    m.attr("BiasPandasDataset") = sp::cached_attr("ruko.datasets.pandas", "BiasPandasDataset");
    const char *simple_module = "ruko.datasets.builders.simple_dataset_builder";
    m.attr("DatasetError") = sp::cached_attr(simple_module, "DatasetError");
    m.attr("SimpleDatasetBuilder") = sp::cached_attr(simple_module, "SimpleDatasetBuilder");
}

// reset, build and the setters of the protected values, name and retention.
void define_setters(sp::ClassBuilder &c, const Annotations &t) {
    c.method("reset", {}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        // The base reset is taken from the class and called with self; self.reset would call this
        // method again. The base __init__ calls reset through self, so a new builder has the
        // protected fields too.
        simple::builder_class().attr("reset")(self);
        for (const char *field : {"protected_data", "protected_training_data", "protected_validation_data",
                                  "protected_testing_data"})
            self.attr(field) = simple::empty_int_series();
        self.attr("protected_name") = py::none();
        self.attr("retain_protected_feature") = py::bool_(false);
        return self;
    }, "Resets the builder; returns this builder with its data reset.");
    c.method("build", {}, build, "Builds and returns the bias dataset from the data and parameters given to the builder.");
    struct Setter {
        const char *method, *field;
        py::object annotation;
        bool copy;
        const char *doc;
    };
    // field is both the parameter's name and the attribute written, so renaming one renames the
    // other. A row with copy set to true needs a value that has a copy method; None fails there.
    const Setter setters[] = {
        {"add_protected_data", "protected_data", t.series, false,
         "Adds the protected attribute's values for all rows; returns this builder."},
        {"add_protected_training_data", "protected_training_data", t.series, false, nullptr},
        {"add_protected_validation_data", "protected_validation_data", t.series, true, nullptr},
        {"add_protected_testing_data", "protected_testing_data", t.series, true, nullptr},
        {"add_protected_name", "protected_name", t.str, false,
         "Sets the name of the protected feature; returns this builder with the name set."},
    };
    for (const Setter &s : setters) {
        const char *field = s.field;
        const bool copy = s.copy;
        // The lambda takes copies of the pointer and the flag because the table is gone when
        // Python calls the method; the texts pointed to are literals and stay.
        c.method(s.method, {param(field, s.annotation)}, [field, copy](const sp::Args &a) -> py::object {
            py::object value = a[field];
            a["self"].attr(field) = copy ? py::object(value.attr("copy")()) : value;
            return a["self"];
        }, s.doc);
    }
    c.method("set_retain_protected_feature", {param("retain_protected_feature", t.boolean)}, [](const sp::Args &a) -> py::object {
        a["self"].attr("retain_protected_feature") = a["retain_protected_feature"];
        return a["self"];
    }, nullptr, py::str("BiasDatasetBuilder"));
}

// The class methods that make a builder or a dataset from tables, arrays or the configuration.
void define_factories(sp::ClassBuilder &c, const Annotations &t) {
    py::object dataset_type = sp::cached_attr("ruko.datasets.bias_dataset", "BiasDataset");
    auto roles = [&] {
        return std::vector<sp::Param>{param("target_feature", t.optional_str, t.none),  param("prediction_feature", t.optional_str, t.none),
                                      param("cat_features", t.optional_names, t.none),  param("cont_features", t.optional_names, t.none),
                                      param("id_features", t.optional_names, t.none),   param("date_features", t.optional_names, t.none)};
    };
    std::vector<sp::Param> p = {param("x", t.frame), param("train_valid_test_splits", t.ratios, py::make_tuple(0.6, 0.2, 0.2))};
    for (auto &r : roles()) p.push_back(r);
    for (sp::Param q : {param("dataset_name", t.optional_str, t.none), sp::Param{"convert_date_cols", py::bool_(false)},
                        param("datetime_format", t.str, py::str("")), param("random_seed", t.integer, py::int_(2)),
                        param("retain_protected_feature", t.boolean, py::bool_(false)),
                        param("protected_feature", t.optional_str, t.none)})
        p.push_back(q);
    c.class_method("from_dataframe", p, from_dataframe,
                   "Uses one data frame to make and return a BiasDatasetBuilder: the feature data x, the split "
                   "proportions, the target column's name, the protected column's name, whether the protected "
                   "column is retained and the seed of the split.");

    p = {param("training", t.optional_frame, t.none), param("validation", t.optional_frame, t.none), param("testing", t.optional_frame, t.none)};
    for (auto &r : roles()) p.push_back(r);
    // random_seed is here only for the random protected column, as the rows arrive already split.
    for (sp::Param q : {sp::Param{"convert_date_cols", py::bool_(false)}, param("datetime_format", t.str, py::str("")),
                        param("dataset_name", t.optional_str, t.none), param("random_seed", t.integer, py::int_(2)),
                        param("protected_feature", t.optional_str, t.none),
                        param("retain_protected_feature", t.boolean, py::bool_(false))})
        p.push_back(q);
    c.class_method("from_split_dataframes", p, from_split_dataframes);

    p = {param("x", t.ndarray), param("feature_names", t.names)};
    for (auto &r : roles()) p.push_back(r);
    for (sp::Param q : {param("convert_date_cols", t.boolean, py::bool_(false)), param("datetime_format", t.str, py::str("")),
                        param("dataset_name", t.optional_str, t.none), param("train_valid_test_splits", t.ratios, py::make_tuple(0.6, 0.2, 0.2)),
                        param("random_seed", t.integer, py::int_(2)), param("protected_feature", t.optional_str, t.none),
                        param("retain_protected_feature", t.boolean, py::bool_(false))})
        p.push_back(q);
    c.class_method("from_nparray", p, from_nparray);

    p = {param("training", t.ndarray), param("validation", t.ndarray), param("testing", t.ndarray), param("feature_names", t.names)};
    for (auto &r : roles()) p.push_back(r);
    for (sp::Param q : {param("convert_date_cols", t.boolean, py::bool_(false)), param("datetime_format", t.str, py::str("")),
                        param("dataset_name", t.optional_str, t.none), param("protected_feature", t.optional_str, t.none)})
        p.push_back(q);
    c.class_method("from_split_nparrays", p, from_split_nparrays);

    // by_name is the function itself, while by_section is what the second function returns when
    // called with the section dataset.
    py::object by_name = sp::cached_attr("ruko.config", "use_config_for_missing_args");
    py::object by_section = sp::cached_attr("ruko.config", "use_config_section_for_missing_args")(
        py::arg("section_name") = "dataset");
    p = {param("features", t.frame), param("target", t.optional_frame, t.none), param("label", t.optional_str, t.none),
         param("prediction", t.optional_str, t.none), param("cat_col", t.optional_names, t.none), param("cont_col", t.optional_names, t.none),
         sp::Param{"train_valid_test_splits", py::make_tuple(0.8, 0.2, 0.0)}, param("id_col", t.optional_names, t.none),
         param("date_col", t.optional_names, t.none), param("bias_params", t.optional_params, t.none),
         param("convert_date_cols", t.boolean, py::bool_(false)), param("datetime_format", t.str, py::str("")),
         param("remove_protected_from_features", t.boolean, py::bool_(true)), sp::Param{"random_seed", py::int_(2)},
         sp::Param{"name", t.none}, param("register_creation", t.boolean, py::bool_(true))};
    c.class_method("dataset", p, dataset_entry, nullptr, dataset_type, by_name);
    p = {param("training_features", t.optional_frame, t.none), param("training_target", t.optional_frame, t.none),
         param("validation_features", t.optional_frame, t.none), param("validation_target", t.optional_frame, t.none),
         param("testing_features", t.optional_frame, t.none), param("testing_target", t.optional_frame, t.none),
         param("label", t.optional_str, t.none), param("prediction", t.optional_str, t.none),
         param("cat_col", t.optional_names, t.none), param("cont_col", t.optional_names, t.none),
         param("bias_params", t.optional_params, t.none), param("remove_protected_from_features", t.boolean, py::bool_(true)),
         param("id_col", t.optional_names, t.none), param("date_col", t.optional_names, t.none),
         sp::Param{"convert_date_cols", py::bool_(false)}, param("datetime_format", t.str, py::str("")),
         param("name", t.optional_str, t.none), param("register_creation", t.boolean, py::bool_(true))};
    c.class_method("datasets", p, datasets_entry, nullptr, dataset_type, by_section);
    p = {param("bias_params", t.optional_params, t.none), sp::Param{"protected", t.none}, sp::Param{"privileged", t.none},
         sp::Param{"unprivileged", t.none}, sp::Param{"positive_outcome_label", t.none}, sp::Param{"negative_outcome_label", t.none}};
    c.class_method("bias_params", p, bias_params_entry, nullptr, t.no, by_section);
}

}  // namespace

void publish(py::module_ m) {
    publish_names(m);
    Annotations t;
    sp::ClassBuilder c(kModule, "BiasDatasetBuilder");
    define_setters(c, t);
    define_factories(c, t);
    // make_class comes last, after the methods are collected. The simple builder class is the
    // base, so its module must be able to supply it at this point.
    c.make_class(m, py::make_tuple(simple::builder_class()));
}

}  // namespace ruko::datasets::builders::bias_dataset_builder
