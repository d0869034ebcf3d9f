/*
 * Wraps Python callables so that keyword arguments are renamed and filtered on the way in, or the
 * result is keyed by the callable's name on the way out. Both kinds of wrapper are built through
 * `wraps`. Renaming takes two steps: a factory fixes the two keywords and returns a decorator,
 * which then takes the function. `publish` exposes the general factory, the name-keyed form and a
 * table of factories whose source keyword is preset.
 */
#include "ruko/custom_metrics.h"

namespace ruko::custom_metrics {
namespace sp = ruko::support;

namespace {
// Whether `f` takes arbitrary keywords, and otherwise the names it takes by position or keyword,
// as inspect.getfullargspec describes `f` itself (not what it wraps).
struct KeywordTargets {
    // When true, `names` stays empty and must not be used as a filter.
    bool any = false;
    py::list names;
};

KeywordTargets keyword_targets(py::handle f) {
    KeywordTargets t;
    // This test comes first so that decorators can be stacked: an outer wrapper hands its keywords
    // on whole, and the filtering is left to the innermost one, which inspects the real function.
    if (sp::is_wrapper(f)) {  // our wrappers take (*args, **kwargs)
        t.any = true;
        return t;
    }
    py::object spec = sp::cached_attr("inspect", "getfullargspec")(f);
    t.any = !spec.attr("varkw").is_none();
    if (!t.any) t.names = py::list(spec.attr("args"));
    return t;
}

py::object keyword_map_decorator_factory(py::object target_keyword, py::object src_keyword, const std::string &module) {
    sp::FunctionSpec spec{"keyword_map_decorator", module, "keyword_map_decorator_factory.<locals>.keyword_map_decorator", "",
                          sp::signature({{"f", sp::no_default(), sp::Kind::positional_or_keyword, sp::typing("Callable")}},
                                        sp::typing("Callable"))};
    return sp::make_function(spec, [target_keyword, src_keyword](const sp::Args &a) -> py::object {
        py::object f = a["f"];
        return wraps(f, "wrapped_function", [f, target_keyword, src_keyword](py::args args, py::kwargs kwargs) {
            py::dict passed = py::dict(kwargs);  // never the caller's own mapping
            // With pred mapped to yhat, f(yhat) called as (pred=p, label=y) has {label: y, yhat:
            // p} after this step, and label is dropped below. A value already passed under the
            // target keyword is overwritten.
            if (passed.contains(src_keyword)) {
                py::object value = passed.attr("pop")(src_keyword);
                passed[target_keyword] = value;
            }
            // Inspected on each call and after the renaming, so the target keyword is itself
            // dropped if `f` doesn't take it.
            KeywordTargets targets = keyword_targets(f);
            if (!targets.any) {
                // The keys are copied to a list first, because deleting from a dict while
                // iterating over it raises an error.
                py::list keys(passed.attr("keys")());
                for (auto key : keys)
                    if (!targets.names.contains(key)) sp::delete_item(passed, key);
            }
            return f(*args, **passed);
        });
    });
}
}  // namespace

py::object wraps(py::object f, const char *fallback_name, sp::RawBody body) {
    py::object wrapper = sp::make_wrapper(f, std::move(body));
    // A callable object such as a functools.partial has no `__name__` to copy.
    if (!py::hasattr(f, "__name__")) {
        wrapper.attr("__name__") = fallback_name;
        wrapper.attr("__qualname__") = fallback_name;
    }
    return wrapper;
}

py::object named_result(py::object f, std::function<py::object(py::object, py::object)> record) {
    return wraps(f, "wrapped_metric", [f, record = std::move(record)](py::args args, py::kwargs kwargs) -> py::object {
        // Read from `f` itself and before it runs, so the wrapper's fallback name never becomes a
        // key.
        py::object name = f.attr("__name__");
        py::object value = f(*args, **kwargs);
        return record(name, value);
    });
}

py::object custom_metric(py::object f) {
    return named_result(f, [](py::object name, py::object value) -> py::object {
        py::dict result;
        result[name] = value;
        return result;
    });
}

void publish(py::module_ m) {
    std::string module = m.attr("__name__").cast<std::string>();
    py::object str_type = py::type::of(py::str());
    py::object callable = sp::typing("Callable");

    sp::def(m,
            {"keyword_map_decorator_factory", module, "",
             "Allow a function to be decorated so that one keyword argument is mapped to another: the value passed "
             "under src_keyword reaches the function as target_keyword.",
             sp::signature({{"target_keyword", sp::no_default(), sp::Kind::positional_or_keyword, str_type},
                            {"src_keyword", sp::no_default(), sp::Kind::positional_or_keyword, str_type}},
                           callable)},
            [module](const sp::Args &a) { return keyword_map_decorator_factory(a["target_keyword"], a["src_keyword"], module); });

    sp::def(m,
            {"custom_metric", module, "",
             "Make an arbitrary function return a dictionary with one element, keyed on the function's name, whose "
             "value is the function's result.",
             sp::signature({{"custom_metric_callable", sp::no_default(), sp::Kind::positional_or_keyword, callable}},
                           callable)},
            [](const sp::Args &a) { return custom_metric(a["custom_metric_callable"]); });

    struct Factory {
        const char *name;
        const char *parameter;
        const char *source;
    };
    const Factory factories[] = {
        {"prediction_values", "target_keyword", "pred"},
        {"actual_values", "akeyword", "label"},
        {"protected_values", "akeyword", "protected"},
        {"data_values", "akeyword", "data"},
        {"positive_outcome", "akeyword", "positive_outcome_label"},
        {"negative_outcome", "akeyword", "negative_outcome_label"},
        {"privileged_class", "akeyword", "privileged"},
        {"unprivileged_class", "akeyword", "unprivileged"},
    };
    for (const Factory &f : factories) {
        std::string doc = std::string("The value passed under the keyword '") + f.source +
                          "' is passed to the given target keyword instead.";
        // The closure keeps its own copies, since `f` refers to a local array that is gone by the
        // time Python calls the function.
        std::string parameter = f.parameter;
        py::str source(f.source);
        sp::def(m,
                {f.name, module, "", doc,
                 sp::signature({{parameter, sp::no_default(), sp::Kind::positional_or_keyword, str_type}}, callable)},
                [parameter, source, module](const sp::Args &a) {
                    // The argument is fetched under the name its row declares:
                    // prediction_values("yhat") reads target_keyword and maps pred to yhat, while
                    // actual_values("y") reads akeyword and maps label to y.
                    return keyword_map_decorator_factory(a[parameter.c_str()], source, module);
                });
    }
}

}  // namespace ruko::custom_metrics
