#include "ruko/expectations.h"

#include <cctype>
#include <cstdio>
#include <regex>

#include "ruko/datasets/pandas/base_pandas_dataset.h"
#include "ruko/datasets/pandas/detail/conditions.h"
#include "ruko/support/arrays.h"

namespace ruko::expectations {
namespace sp = ruko::support;

namespace {

const char *const kModule = "ruko.expectations";
const char *const kDatasetName = "RUKO Dataset";
const char *const kAssetName = "dataset";
const char *const kSuiteName = "ruko-expectations";
const char *const kSentinel = "NO_GE_MODULE";

py::module_ self_module() { return sp::import(kModule); }
py::dict names() { return self_module().attr("__dict__"); }

// The names that the import of Great Expectations binds, in import order. `attr` null: the
// package itself.
struct Binding {
    const char *module;
    const char *attr;
    const char *name;
};
const Binding kBindings[] = {
    {"great_expectations", nullptr, "gx"},
    {"great_expectations.validator.validator", "Validator", "Validator"},
    {"great_expectations.data_context.types.base", "DataContextConfig", "DataContextConfig"},
    {"great_expectations.data_context.types.base", "InMemoryStoreBackendDefaults", "InMemoryStoreBackendDefaults"},
    {"great_expectations.data_context", "EphemeralDataContext", "EphemeralDataContext"},
    {"great_expectations.data_context.data_context", "AbstractDataContext", "Context"},
};

// ---------------------------------------------------------------- validators

py::object batch_request(py::object dataset, py::object context) {
    if (!context.attr("datasources").contains(kDatasetName))
        context.attr("sources").attr("add_pandas")(py::arg("name") = kDatasetName);
    py::object source = context.attr("datasources")[py::str(kDatasetName)];
    if (!source.attr("get_asset_names")().contains(kAssetName))
        source.attr("add_dataframe_asset")(py::arg("dataframe") = dataset.attr("to_dataframe")(),
                                           py::arg("name") = kAssetName);
    py::object asset = source.attr("get_asset")(kAssetName);
    return asset.attr("build_batch_request")(py::arg("dataframe") = dataset.attr("to_dataframe")());
}

py::object get_validator(py::object dataset, py::object context) {
    if (!package_available()) raise_missing_package();
    if (!py::isinstance(dataset, datasets::pandas::base_pandas_dataset::mixin_class()))
        sp::raise_type_error("We can only operate on RUKO Pandas datasets");
    py::dict bound = names();
    py::object validators = bound["_VALIDATORS_BY_DATASET"];
    py::object live = validators.attr("get")(dataset);
    if (!live.is_none()) return live;
    if (!py::bool_(context)) {
        // The package would post usage statistics to its vendor from every context it makes: the
        // contexts made here keep them off.
        py::object no_usage_statistics = py::module_::import("great_expectations.data_context.types.base")
                                             .attr("AnonymizedUsageStatisticsConfig")(py::arg("enabled") = false);
        py::object config = bound["DataContextConfig"](py::arg("store_backend_defaults") = bound["InMemoryStoreBackendDefaults"](),
                                                       py::arg("anonymous_usage_statistics") = no_usage_statistics);
        context = bound["EphemeralDataContext"](py::arg("project_config") = config);
    }
    py::object request = batch_request(dataset, context);
    context.attr("add_or_update_expectation_suite")(py::arg("expectation_suite_name") = kSuiteName);
    py::object validator = context.attr("get_validator")(
        py::arg("datasource_name") = kDatasetName, py::arg("data_asset_name") = kAssetName,
        py::arg("batch_request") = request, py::arg("expectation_suite_name") = kSuiteName);
    validator.attr("interactive_evaluation") = false;
    validators[dataset] = validator;
    return validator;
}

// ---------------------------------------------------------------- results

py::object nan() { return py::float_(sp::kNaN); }

py::object min_max_threshold(py::object kwargs) {
    py::object lower = nan(), upper = nan();
    for (py::handle pair : kwargs.attr("items")()) {
        auto [key, value] = sp::unpack_pair(pair);
        if (py::bool_(key.attr("startswith")("min_"))) lower = value;
        else if (py::bool_(key.attr("startswith")("max_"))) upper = value;
    }
    return py::make_tuple(lower, upper);
}

py::object expectation_results(py::object run_results) {
    py::list records;
    py::object first = py::none();
    bool found = false;
    for (py::handle validation : run_results.attr("list_validation_results")()) {
        first = py::reinterpret_borrow<py::object>(validation);
        found = true;
        break;
    }
    if (!found) return records;
    py::object record = names()["ExpectationResult"];
    for (py::handle result : first.attr("results")) {
        py::object config = result.attr("expectation_config");
        py::object kwargs = config.attr("kwargs");
        py::object column = py::none();
        if (kwargs.contains("column")) column = kwargs[py::str("column")];
        else if (kwargs.contains("column_list")) column = py::str(", ").attr("join")(kwargs[py::str("column_list")]);
        py::object counts = result.attr("result");
        records.append(record(py::arg("success") = result.attr("success"),
                              py::arg("name") = config.attr("expectation_type"), py::arg("column") = column,
                              py::arg("count") = counts.attr("get")("element_count"),
                              py::arg("failed") = counts.attr("get")("unexpected_count"),
                              py::arg("threshold") = min_max_threshold(kwargs)));
    }
    return records;
}

// ---------------------------------------------------------------- JSON suites

// Great Expectations hands a row condition to pandas' query, which runs code ("@" names, calls,
// attributes) whatever "condition_parser" says. A suite may come from a file, so its conditions
// must lie in our own condition grammar: names, literals, comparisons, and/or/not, in lists.
void check_row_condition(py::handle expectation, py::handle condition) {
    if (condition.is_none()) return;
    std::string shown = py::repr(expectation).cast<std::string>();
    if (!py::isinstance<py::str>(condition))
        sp::raise_value_error("The row_condition of " + shown + " must be a condition text, not " + sp::type_name(condition));
    std::vector<std::string> names;
    try {
        names = datasets::pandas::conditions::condition_names(condition.cast<std::string>());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        sp::raise_value_error("The row_condition of " + shown + " is refused: only column names, values, comparisons, "
                              "and/or/not and in lists are accepted (" + py::str(e.value()).cast<std::string>() + ")");
    }
    // pandas ends a backquoted name at the first backquote, so a doubled one (which our grammar
    // reads as one backquote in the name) evaluates only in ruko's own evaluator.
    for (const std::string &name : names)
        if (name.find('`') != std::string::npos)
            sp::raise_value_error("The row_condition of " + shown + " names the column " + py::repr(py::str(name)).cast<std::string>() +
                                  ", whose backquote pandas cannot read");
}

// A JSON value as a hashable value that equals another exactly when the values are equal:
// lists become tuples, maps the frozen set of their (key, value) pairs.
py::object hashable(py::handle value) {
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list items;
        for (py::handle item : value) items.append(hashable(item));
        return py::tuple(items);
    }
    if (py::isinstance<py::dict>(value)) {
        py::list pairs;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) pairs.append(py::make_tuple(item.first, hashable(item.second)));
        return py::frozenset(pairs);
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object json_form(py::handle value) {
    return sp::cached_attr("great_expectations.data_asset.util", "recursively_convert_to_json_serializable")(value);
}

// What Great Expectations compares when it adds an expectation to a suite, where one of the same
// type and domain is replaced by the later one: the type and the domain keywords (column, columns
// or table, row condition and parser, the expectation's defaults filled in) in the form the
// validator gives them. None when the package cannot read them: the validator's call then raises
// its own error.
py::object fold_key(py::handle name, py::dict keywords) {
    try {
        py::object configuration = sp::cached_attr("great_expectations.core.expectation_configuration",
                                                   "ExpectationConfiguration")(py::arg("expectation_type") = name,
                                                                               py::arg("kwargs") = keywords);
        return py::make_tuple(name, hashable(json_form(configuration.attr("get_domain_kwargs")())));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Whether two calls folded into one lose nothing: their keywords are the same in the form the
// validator gives them.
bool same_keywords(py::dict a, py::dict b) {
    try {
        return json_form(a).equal(json_form(b));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // the validator's call raises its own error
    }
}

// One expectation call of a JSON suite: the name and value as the entry gives them, and the
// keywords they make.
struct SuiteCall {
    py::object name, value;
    py::dict keywords;
};

std::string shown_call(const SuiteCall &call) {
    py::dict entry;
    entry[call.name] = call.value;
    return py::repr(entry).cast<std::string>();
}

[[noreturn]] void raise_folded(const SuiteCall &first, const SuiteCall &later) {
    sp::raise_value_error("JSON suite entries " + shown_call(first) + " and " + shown_call(later) +
                          " are one expectation to Great Expectations (the same expectation on the same column, "
                          "columns or table, under the same row condition and condition parser), which keeps only the "
                          "later one: only one of them would be tested. Merge them into one entry, or tell them apart "
                          "by a row condition.");
}

}  // namespace

// The derived suite as the validator keeps it: an entry of the same type and domain as an earlier
// one takes that one's place. Without the package the suite stays as it is.
py::object fold_derived_suite(py::object suite) {
    if (!package_available()) return suite;
    py::dict position;
    py::list kept;
    bool folded = false;
    for (py::handle entry : suite) {
        py::object key = py::none();
        if (py::isinstance<py::dict>(entry) && py::len(entry) == 1)
            for (auto item : py::reinterpret_borrow<py::dict>(entry))
                if (py::isinstance<py::dict>(item.second)) key = fold_key(item.first, py::reinterpret_borrow<py::dict>(item.second));
        if (!key.is_none() && position.contains(key)) {
            kept[position[key].cast<size_t>()] = entry;
            folded = true;
            continue;
        }
        if (!key.is_none()) position[key] = py::len(kept);
        kept.append(entry);
    }
    return folded ? py::object(kept) : suite;
}

namespace {

// A JSON suite may come from a configuration file, so it may call nothing but expectations:
// every entry is a map, every key a text beginning with "expect_" that the validator lists as
// one of its expectations, every keyword a text, every row condition in our grammar. Two
// different calls that the validator would fold into one are refused: one of them would never
// be tested. The whole suite is checked before the first call, so a refused suite adds nothing.
py::object add_json_suite(py::object validator, py::object json_suite) {
    py::object mapping = sp::cached_attr("collections.abc", "Mapping");
    std::vector<SuiteCall> calls;
    py::dict first_of_fold;  // fold key -> index of its first call
    py::object known = py::none();
    for (py::handle entry : json_suite) {
        if (!py::isinstance(entry, mapping))
            sp::raise_type_error("An entry of a JSON suite must be a map from expectation names to their keywords, not " +
                                 sp::type_name(entry));
        for (py::handle pair : entry.attr("items")()) {
            auto [name, value] = sp::unpack_pair(pair);
            if (known.is_none()) known = py::set(validator.attr("list_available_expectation_types")());
            if (!py::isinstance<py::str>(name) || !py::bool_(name.attr("startswith")("expect_")) ||
                !py::reinterpret_borrow<py::set>(known).contains(name))
                sp::raise_value_error("JSON suite entry " + py::repr(name).cast<std::string>() +
                                      " names no expectation of the validator");
            py::dict keywords;
            if (py::isinstance(value, mapping)) {
                keywords = py::dict(value);
                for (auto item : keywords)
                    if (!py::isinstance<py::str>(item.first))
                        sp::raise_type_error("The keywords of " + name.cast<std::string>() + " must be texts, not " +
                                             sp::type_name(item.first));
            } else {
                keywords["column"] = value;
            }
            if (keywords.contains("row_condition")) check_row_condition(name, keywords["row_condition"]);
            calls.push_back({name, value, keywords});
            py::object key = fold_key(name, keywords);
            if (key.is_none()) continue;
            if (!first_of_fold.contains(key)) {
                first_of_fold[key] = calls.size() - 1;
                continue;
            }
            const SuiteCall &first = calls[first_of_fold[key].cast<size_t>()];
            if (!same_keywords(first.keywords, keywords)) raise_folded(first, calls.back());
        }
    }
    for (const SuiteCall &call : calls) validator.attr(call.name)(**call.keywords);
    return py::none();
}

// ---------------------------------------------------------------- profiles

// `text` as a double-quoted string literal of a pandas query. Single quotes are written as
// escapes, since Great Expectations refuses a condition that holds one.
std::string query_text(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch == '\'' || ch < 0x20 || ch == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", ch);
            out += escape;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// The group condition of a profile ("column" = "value", or "column" = number) as a pandas query
// (`column` == "value") that Great Expectations evaluates with its pandas condition parser. Only
// the value is carried over, as a quoted text or a plain number, so a condition text cannot
// bring anything else into the query.
std::string pandas_condition(const std::string &condition) {
    auto unreadable = [&](const std::string &why) {
        sp::raise_value_error("Cannot turn the profile condition " + py::repr(py::str(condition)).cast<std::string>() +
                              " into a row condition: " + why);
    };
    const std::string separator = "\" = ";
    size_t split = condition.find(separator, 1);
    if (condition.empty() || condition[0] != '"' || split == std::string::npos)
        unreadable("expected \"column\" = value");
    std::string column = condition.substr(1, split - 1);
    std::string value = condition.substr(split + separator.size());
    // Condition texts write a back quote in a name doubled, which only ruko's own evaluator reads:
    // pandas, which evaluates this condition, ends the name at the first back quote.
    if (column.find('`') != std::string::npos || column.find('\'') != std::string::npos)
        unreadable("the column name holds a quote that a row condition cannot carry");
    std::string literal;
    static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') literal = query_text(value.substr(1, value.size() - 2));
    else if (std::regex_match(value, number) || value == "True" || value == "False") literal = value;
    else literal = query_text(value);
    return "`" + column + "` == " + literal;
}

}  // namespace

// Tries the row conditions a profile grouped by `name` leads to (a text group value and a numeric
// one) on a one-row table: pandas cannot read some names in a condition, and a condition it
// misreads would make every check in the group a false finding.
void check_group_name(py::handle name) {
    bool readable = true;
    try {
        std::string quoted = "\"" + name.cast<std::string>() + "\" = ";
        for (py::object value : {py::object(py::str("a")), py::object(py::int_(1))}) {
            py::dict data;
            data[name] = py::make_tuple(value);
            py::object row = sp::cached_attr("pandas", "DataFrame")(data);
            std::string condition = quoted + (py::isinstance<py::str>(value) ? "\"a\"" : "1");
            py::object selected = row.attr("query")(pandas_condition(condition), py::arg("parser") = "pandas");
            readable = readable && py::len(selected) == 1;
        }
    } catch (py::error_already_set &) {
        readable = false;
    } catch (const py::cast_error &) {
        readable = false;
    }
    if (!readable)
        sp::raise_value_error("Cannot group by " + py::repr(name).cast<std::string>() +
                              ": pandas cannot read a row condition on that column name (as with names holding "
                              "quotes, back quotes, brackets, braces, parentheses, '#', '\\' or line breaks); "
                              "rename the column to group by it.");
}

namespace {

py::object from_data_profile(py::object record, py::object margin) {
    py::object feature = record.attr("feature"), condition = record.attr("condition");
    py::dict range;
    range["column"] = feature;
    if (record.attr("type").equal(sp::cached_attr("ruko.dataprofile.dataprofile", "FeatureType").attr("Continuous"))) {
        range["min_value"] = record.attr("minimum");
        range["max_value"] = record.attr("maximum");
        range["mostly"] = margin;
    } else {
        // Truncated toward zero, the difference taken first: 1 - 0.8 is a little below 0.2.
        py::object distinct = record.attr("distinct_values");
        py::object error = sp::builtin("int")(distinct * (py::int_(1) - margin));
        py::object low = sp::builtin("max")(py::int_(0), distinct - error);
        range["min_value"] = low;
        range["max_value"] = sp::builtin("max")(low, distinct + error);
    }
    if (condition.is_none()) {
        range["row_condition"] = py::none();
    } else {
        range["row_condition"] = py::str(pandas_condition(sp::cast<std::string>(condition, "condition")));
        range["condition_parser"] = "pandas";
    }
    const char *range_name = range.contains("mostly") ? "expect_column_values_to_be_between"
                                                      : "expect_column_unique_value_count_to_be_between";
    // The profiled missing fraction is the share allowed to be missing: "mostly" is the share present.
    py::object missing = record.attr("missing_values_percentage");
    py::dict complete;
    complete["column"] = feature;
    complete["mostly"] = missing.not_equal(py::int_(0)) ? py::object(py::int_(1) - missing) : margin;
    py::dict first, second;
    first[range_name] = range;
    second["expect_column_values_to_not_be_null"] = complete;
    py::list entries;
    entries.append(first);
    entries.append(second);
    return entries;
}

}  // namespace

bool package_available() {
    py::dict bound = names();
    if (!bound.contains("gx")) {
        py::object package = py::none();
        bool missing = false;
        try {
            for (const Binding &b : kBindings) {
                py::object module = py::module_::import(b.module);
                if (!b.attr) {
                    package = module;
                } else if (py::hasattr(module, b.attr)) {
                    bound[b.name] = module.attr(b.attr);
                } else {
                    missing = true;  // `from module import name` would raise ImportError
                    break;
                }
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            missing = true;
        }
        bound["gx"] = missing ? bound[kSentinel] : package;
    }
    return !bound["gx"].is(bound[kSentinel]);
}

void raise_missing_package() {
    sp::raise(PyExc_ImportError, "Great Expectations module must be installed to use this functionality");
}

void publish(py::module_ m) {
    using sp::Kind;
    std::string module = kModule;
    py::object any = sp::typing("Any"), text = sp::builtin("str"), real = sp::builtin("float");
    py::object dict = sp::typing("Dict"), list = sp::typing("List"), optional = sp::typing("Optional");
    auto param = [](const char *name, py::object annotation, py::object default_value = sp::no_default()) {
        return sp::Param{name, std::move(default_value), Kind::positional_or_keyword, std::move(annotation)};
    };

    m.attr("WeakValueDictionary") = sp::cached_attr("weakref", "WeakValueDictionary");
    m.attr("BasePandasDatasetMixin") = datasets::pandas::base_pandas_dataset::mixin_class();
    m.attr("FeatureDataProfile") = sp::cached_attr("ruko.dataprofile.dataprofile", "FeatureDataProfile");
    m.attr("FeatureType") = sp::cached_attr("ruko.dataprofile.dataprofile", "FeatureType");
    m.attr(kSentinel) = sp::builtin("object")();
    // Importing Great Expectations takes seconds: `gx` and the package's names are bound on
    // first use, by the module's __getattr__ or by the functions that need them.
    std::vector<sp::LazyName> lazy;
    for (const Binding &b : kBindings) {
        std::string name = b.name;
        lazy.push_back({name, [name]() -> py::object {
                            package_available();
                            py::dict bound = names();
                            if (bound.contains(name)) return bound[py::str(name)];
                            sp::raise(PyExc_AttributeError,
                                      "module '" + std::string(kModule) + "' has no attribute '" + name + "'");
                        }});
    }
    sp::lazy_names(m, std::move(lazy));
    m.attr("DATASET_NAME") = kDatasetName;
    m.attr("DATA_ASSET_NAME") = kAssetName;
    m.attr("EXPECTATION_SUITE_NAME") = kSuiteName;
    m.attr("_VALIDATORS_BY_DATASET") = sp::cached_attr("weakref", "WeakValueDictionary")();

    py::object mixin = m.attr("BasePandasDatasetMixin");
    sp::def(m, {"_get_batch_request", module, "", "A batch request over the dataset's current table, registered in the context.",
                sp::signature({param("dataset", mixin), param("context", py::str("Context"))})},
            [](const sp::Args &a) { return batch_request(a["dataset"], a["context"]); });
    sp::def(m, {"get_validator", module, "",
                "The dataset's validator: built over the context given (or a fresh in-memory one) on first use,\n"
                "handed out again while it lives.",
                sp::signature({param("dataset", mixin), param("context", optional[py::str("Context")], py::none())},
                              py::str("Validator"))},
            [](const sp::Args &a) { return get_validator(a["dataset"], a["context"]); });
    sp::def(m, {"get_context", module, "", "The data context of the dataset's validator.",
                sp::signature({param("dataset", mixin)}, py::str("Context"))},
            [](const sp::Args &a) -> py::object { return get_validator(a["dataset"], py::none()).attr("data_context"); });

    py::object threshold = sp::typing("Tuple")[py::make_tuple(real, real)];
    py::object result = sp::cached_attr("collections", "namedtuple")(
        "ExpectationResult", py::make_tuple("success", "name", "column", "count", "failed", "threshold"),
        py::arg("module") = module);
    result.attr("__doc__") = "Normalised expectation result";
    m.attr("ExpectationResult") = result;

    sp::def(m, {"get_min_max_threshold", module, "",
                "The (lower, upper) bounds of an expectation from its keywords (\"min_...\" and \"max_...\"); NaN for a\n"
                "side that no keyword sets.",
                sp::signature({param("kwargs", dict[py::make_tuple(text, any)])}, threshold)},
            [](const sp::Args &a) { return min_max_threshold(a["kwargs"]); });
    sp::def(m, {"get_expectation_results", module, "",
                "The expectation results of the first validation of a checkpoint run, flattened.",
                sp::signature({param("run_results", any)}, list[result])},
            [](const sp::Args &a) { return expectation_results(a["run_results"]); });
    py::object json_expectation = dict[py::make_tuple(text, sp::typing("Union")[py::make_tuple(dict[py::make_tuple(text, any)], any)])];
    m.attr("JsonExpectation") = json_expectation;
    sp::def(m, {"add_json_suite_to_validator", module, "",
                "Adds the expectations of a JSON suite to the validator's suite. Every name must be an expectation\n"
                "of the validator; the suite is checked whole before anything is added.",
                sp::signature({param("validator", py::str("Validator")), param("json_suite", list[json_expectation])},
                              py::none())},
            [](const sp::Args &a) { return add_json_suite(a["validator"], a["json_suite"]); });
    sp::def(m, {"expectations_from_data_profile", module, "",
                "Two expectations derived from a feature profile: its range (values, or the distinct count within\n"
                "the margin) and its completeness.",
                sp::signature({param("record", m.attr("FeatureDataProfile")), param("margin", real, py::float_(0.8))},
                              list[dict[py::make_tuple(text, any)]])},
            [](const sp::Args &a) { return from_data_profile(a["record"], a["margin"]); });
}

}  // namespace ruko::expectations
