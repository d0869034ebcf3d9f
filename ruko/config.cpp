/*
 * Fills in arguments a decorated function was called without, taking them from the JSON
 * configuration on top of a stack, and records the arguments each call ran with. Loading pushes
 * onto that stack, while a context manager pushes for the length of a block. The wrapper reads the
 * top entry, completes the arguments, stores a JSON-writable record under a section name, runs the
 * function and then unwinds its bookkeeping. The functions made in publish share one State object,
 * whose lists and maps are also module globals, so they must be changed in place and not replaced.
 */
#include "ruko/config.h"

#include "ruko/support/values.h"

#include <optional>

namespace ruko::config {
namespace sp = ruko::support;

namespace {

// Process-wide argument-configuration state; the lists and maps are also the module's globals.
struct State {
    py::list current_config;             // _current_config: loaded configurations, top last
    py::dict overridden_config;          // _current_overriden_config: name -> latest record
    py::list scan_names;                 // _current_scan_names: running decorated calls
    py::list pipeline_and_run_ids;       // _current_pipeline_and_run_ids: PipelineDetails stack
    // Pushed and popped together with scan_names, so index i in both lists belongs to the same
    // call; the restore step in wrap relies on this.
    py::list call_records;               // the record of each running decorated call, parallel to scan_names
    // Parameter name to the class that rebuilds its value from a JSON object.
    py::object instance_mappings;        // INSTANCE_MAPPINGS
    py::object encoder;                  // DataclassEnhancedJSONEncoder
    py::object pipeline_details;         // PipelineDetails
};

using sp::contains;

// An empty stack gives None, which callers read as "nothing configured" or "nothing running".
py::object top_or_none(const py::list &stack) {
    return stack.empty() ? py::object(py::none()) : py::object(stack[stack.size() - 1]);
}

// Goes through Python's own pop, which raises IndexError on an empty list, so the caller must know
// there is an entry.
void pop_top(py::list &stack) { stack.attr("pop")(); }

// Reads one JSON configuration file: the text form of `src` names it; bytes are decoded the
// way the standard JSON reader detects them (UTF-8/16/32).
py::object read_config(py::handle src) {
    py::object data = sp::with_open(py::str(src), "rb", [](py::object file) { return file.attr("read")(); });
    // Malformed JSON raises here. Both callers read the file before they push, so a failed load
    // leaves the stack as it was.
    return sp::cached_attr("json", "loads")(data);
}

// The effective arguments of one call, limited to values the JSON encoder can write, with the
// call's undeclared keywords folded under "extras".
py::dict build_actual_config(State &state, py::object function_sig, py::list arg_names, py::dict current_wrapped_args,
                             py::object default_params) {
    // Works on a copy: the deletions below shape only the record, and the function still receives
    // the full arguments.
    py::dict actual = current_wrapped_args.attr("copy")();
    for (const char *hidden : {"self", "cls"})
        if (actual.contains(hidden)) sp::delete_item(actual, py::str(hidden));

    py::object parameters = function_sig.attr("parameters");
    // Marks a parameter that has no default. It is compared by identity, so a default value's own
    // equality operator is not run, and such a parameter gets no entry when the call left it out.
    py::object empty = sp::no_default();
    for (py::handle name : arg_names) {
        if (current_wrapped_args.contains(name)) continue;
        py::object default_value = parameters[name].attr("default");
        if (!default_value.is(empty)) actual[name] = default_value;
    }

    py::object dumps = sp::cached_attr("json", "dumps");
    // Trial encoding of each declared argument. The text itself is thrown away; it only shows
    // whether the value can be written and whether it is null.
    for (py::handle name : arg_names) {
        if (!actual.contains(name)) continue;
        std::string text;
        try {
            text = dumps(actual[name], py::arg("cls") = state.encoder).cast<std::string>();
        } catch (py::error_already_set &e) {
            // The encoder raises TypeError for a type it cannot write, so the argument is left out
            // of the record. Other errors, such as ValueError for a circular structure, go on to
            // the caller.
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) {
                sp::delete_item(actual, name);
                continue;
            }
            throw;
        }
        // With a configuration section in use, a None that the section does not mention is dropped
        // as noise, while a null written in the section stays. Without a section (default_params
        // is None), None values are kept.
        if (text == "null" && !default_params.is_none() && !contains(default_params, name))
            sp::delete_item(actual, name);
    }

    // For parameters a and b=2, a call with a=1, c=3 is recorded as {a: 1, b: 2, extras: {c: 3}}.
    // An entry already named "extras" turns the folding off, and undeclared keywords then stay at
    // the top level.
    if (!actual.contains("extras")) {
        py::dict extras_dict;
        for (auto item : actual)
            if (!contains(arg_names, item.first)) extras_dict[item.first] = item.second;
        if (!extras_dict.empty()) {
            // Deleted in a second pass because a dict must not change size while it is being
            // iterated.
            for (auto item : extras_dict) sp::delete_item(actual, item.first);
            actual["extras"] = extras_dict;
        }
    }
    return actual;
}

// The wrapper shared by both decorators. `section` empty: the function's own name is the
// section and "extras" entries become extra keyword arguments.
py::object wrap(std::shared_ptr<State> state, py::object fn, const std::string &section) {
    // The signature of `fn` and its parameter names; a function of ours whose signature is made
    // on first need (it names a heavy library) is read at its first call instead of now.
    struct Parameters {
        py::object sig;
        py::list arg_names;
    };
    auto read = [fn] {
        Parameters p;
        p.sig = sp::cached_attr("inspect", "signature")(fn);
        p.arg_names = py::list(p.sig.attr("parameters").attr("keys")());
        return p;
    };
    // Held by pointer so that every copy of the wrapper lambda shares the one signature, which is
    // read at most once when it is deferred.
    auto parameters = std::make_shared<std::optional<Parameters>>();
    if (!sp::signature_pending(fn)) *parameters = read();
    const bool by_function_name = section.empty();
    py::str record_name = by_function_name ? py::str(fn.attr("__name__")) : py::str(section);

    return sp::make_wrapper(fn, [state, fn, parameters, read, by_function_name, record_name](py::args args,
                                                                                            py::kwargs kwargs) {
        if (!*parameters) *parameters = read();
        py::object sig = (*parameters)->sig;
        py::list arg_names = (*parameters)->arg_names;
        py::dict argv;
        size_t paired = std::min(args.size(), arg_names.size());
        // Positional arguments are matched to parameter names by index, because the function is
        // later called with keywords alone.
        for (size_t i = 0; i < paired; ++i) argv[arg_names[i]] = args[i];
        for (auto item : kwargs) argv[item.first] = item.second;

        py::object default_params = py::none();
        // Only the top configuration is consulted; entries below it are not merged in.
        py::object config = top_or_none(state->current_config);
        if (!config.is_none()) {
            py::list missing;
            for (py::handle name : arg_names)
                if (!argv.contains(name)) missing.append(name);
            // Values passed by the caller win over the section, and the section wins over the
            // function's own defaults. A call that leaves no parameter out does not look at the
            // section at all, including its extras.
            if (!missing.empty() && contains(config, record_name)) {
                default_params = config[record_name];
                for (py::handle name : missing) {
                    if (!contains(default_params, name)) continue;
                    if (contains(state->instance_mappings, name)) {
                        py::object cls = state->instance_mappings[name];
                        // The JSON object becomes keyword arguments of the class, so its keys must
                        // be names the constructor accepts.
                        argv[name] = cls(**py::dict(default_params[name]));
                    } else {
                        argv[name] = default_params[name];
                    }
                }
                // When "extras" is itself a missing parameter, the loop above has already filled
                // it as an ordinary argument, so its entries are not spread as well.
                if (by_function_name && contains(default_params, py::str("extras")) &&
                    !contains(missing, py::str("extras"))) {
                    py::object extras = default_params["extras"];
                    if (py::isinstance<py::dict>(extras))
                        for (auto item : py::dict(extras))
                            if (!argv.contains(item.first)) argv[item.first] = item.second;
                }
            }
        }

        // Built before anything is pushed: if this raises, there is nothing to unwind. Storing it
        // before the call lets the running function read it through get_function_config.
        py::dict record = build_actual_config(*state, sig, arg_names, argv, default_params);
        state->overridden_config[record_name] = record;
        state->scan_names.append(record_name);
        state->call_records.append(record);

        auto finish = [&] {
            pop_top(state->scan_names);
            pop_top(state->call_records);
            // An inner call under the same name must not leave its record in place of the
            // record of the outer call that is still running.
            for (size_t i = state->scan_names.size(); i-- > 0;) {
                // Searches from the innermost running call outwards. If f with record A calls f
                // with record B, the inner return leaves A on the stack and puts A back under the
                // name. With no such outer call, the last record stays after the function has
                // ended.
                if (py::str(state->scan_names[i]).equal(record_name)) {
                    state->overridden_config[record_name] = state->call_records[i];
                    break;
                }
            }
        };
        py::object result;
        try {
            result = fn(**argv);
        } catch (...) {
            // The stacks are unwound on failure too; otherwise later calls would see this one as
            // still running.
            finish();
            throw;
        }
        finish();
        return result;
    });
}

}  // namespace

void publish(py::module_ m) {
    // Shared ownership: the lambdas below each hold the state, which therefore outlives this
    // function.
    auto state = std::make_shared<State>();
    std::string module = m.attr("__name__").cast<std::string>();
    m.attr("__doc__") = "Argument configuration";
    m.attr("_current_config") = state->current_config;
    m.attr("_current_overriden_config") = state->overridden_config;
    m.attr("_current_scan_names") = state->scan_names;
    m.attr("_current_pipeline_and_run_ids") = state->pipeline_and_run_ids;

    py::object str_type = sp::builtin("str");
    sp::RecordSpec details;
    details.name = "PipelineDetails";
    details.fields = {{"name", str_type}, {"run_id", str_type}};
    details.frozen = true;
    state->pipeline_details = sp::make_record(m, details);

    py::dict mappings;
    mappings["bias_params"] = py::module_::import("ruko.biasparams").attr("BiasParams");
    state->instance_mappings = mappings;
    // The same dict as in the state, so an entry added through the module is used by the wrappers.
    m.attr("INSTANCE_MAPPINGS") = mappings;

    // A JSON encoder that writes dataclass records as objects of their fields.
    py::object json_encoder = sp::cached_attr("json", "JSONEncoder");
    py::dict encoder_ns;
    encoder_ns["default"] = sp::method("default", [json_encoder](py::object self, py::args args, py::kwargs) {
        py::object o = args[0];
        py::module_ dataclasses = sp::import("dataclasses");
        // This test is also true for a dataclass type itself, for which asdict raises TypeError;
        // build_actual_config then leaves that argument out.
        if (py::bool_(dataclasses.attr("is_dataclass")(o))) return dataclasses.attr("asdict")(o);
        return json_encoder.attr("default")(self, o);
    });
    state->encoder = sp::make_class(m, "DataclassEnhancedJSONEncoder", py::make_tuple(json_encoder), encoder_ns);

    sp::def(m, {"load_config", module, "", "", sp::signature({{"src"}})}, [state](const sp::Args &a) {
        py::object config = read_config(a["src"]);
        // Stays on the stack until clear_config, or until the end of an enclosing ruko_config
        // block.
        state->current_config.append(config);
        return config;
    });

    sp::def(m, {"get_config", module, "", "", sp::signature({})},
            [state](const sp::Args &) { return top_or_none(state->current_config); });

    sp::def(m, {"clear_config", module, "", "", sp::signature({})}, [state](const sp::Args &) {
        // Emptied in place, since _current_config refers to this same list.
        state->current_config.attr("clear")();
        return py::object(py::none());
    });

    sp::def(m, {"get_function_config", module, "", "", sp::signature({})}, [state](const sp::Args &) -> py::object {
        if (state->scan_names.empty()) return py::none();
        // The innermost running decorated call. The result holds the stored record itself, not a
        // copy, so changes to it show up in later reads.
        py::object name = state->scan_names[state->scan_names.size() - 1];
        py::dict result;
        result[name] = state->overridden_config[name];
        return result;
    });

    sp::def(m, {"get_pipeline_details", module, "", "", sp::signature({})},
            [state](const sp::Args &) { return top_or_none(state->pipeline_and_run_ids); });

    sp::def(m, {"ruko_config", module, "", "", sp::signature({{"src"}})}, [state](const sp::Args &a) {
        py::object src = a["src"];
        // Shared by the entry and exit steps. Entered at depth 1, a block whose body loads two
        // more files reaches depth 4 and is cut back to 1.
        auto depth = std::make_shared<size_t>(0);
        return sp::context_manager(
            [state, src, depth]() -> py::object {
                py::object config = read_config(src);
                *depth = state->current_config.size();
                state->current_config.append(config);
                return py::none();
            },
            [state, depth](bool) {
                // Back to the depth at entry, whatever the block loaded or cleared.
                if (state->current_config.size() > *depth)
                    sp::delete_slice(state->current_config, static_cast<py::ssize_t>(*depth), PY_SSIZE_T_MAX);
            });
    });

    sp::def(m,
            {"ruko_pipeline_details", module, "", "",
             sp::signature({{"pipeline_name", sp::no_default(), sp::Kind::positional_or_keyword, str_type},
                            {"run_id", py::none()}})},
            [state](const sp::Args &a) {
                py::object name = a["pipeline_name"], run_id = a["run_id"];
                return sp::context_manager(
                    [state, name, run_id]() -> py::object {
                        // Without a run id, a fresh random one is drawn on entry to the block.
                        py::object id = run_id.is_none() ? py::object(py::str(sp::import("uuid").attr("uuid4")()))
                                                         : run_id;
                        py::object details = state->pipeline_details(name, id);
                        state->pipeline_and_run_ids.append(details);
                        return details;
                    },
                    [state](bool) {
                        // The list is reachable as a module global and may have been emptied
                        // inside the block, hence the check before popping.
                        if (!state->pipeline_and_run_ids.empty()) pop_top(state->pipeline_and_run_ids);
                    });
            });

    py::object signature_type = sp::cached_attr("inspect", "Signature");
    sp::def(m,
            {"_build_actual_config", module, "", "",
             sp::signature({{"function_sig", sp::no_default(), sp::Kind::positional_or_keyword, signature_type},
                            {"arg_names"},
                            {"current_wrapped_args"},
                            {"default_params", py::none()}})},
            [state](const sp::Args &a) -> py::object {
                return build_actual_config(*state, a["function_sig"], py::list(a["arg_names"]),
                                           py::dict(a["current_wrapped_args"]), a["default_params"]);
            });

    sp::def(m, {"use_config_for_missing_args", module, "", "", sp::signature({{"fn"}})},
            [state](const sp::Args &a) { return wrap(state, a["fn"], ""); });

    sp::def(m, {"use_config_section_for_missing_args", module, "", "", sp::signature({{"section_name", sp::no_default(), sp::Kind::positional_or_keyword, str_type}})},
            [state, module](const sp::Args &a) {
                std::string section = a.get<std::string>("section_name");
                // Functions decorated with the same section name share its defaults and also its
                // slot for the latest record. An empty section name makes wrap use the function's
                // own name.
                return sp::make_function({"inner", module, "", "", sp::signature({{"fn"}})},
                                         [state, section](const sp::Args &inner) { return wrap(state, inner["fn"], section); });
            });
}
}  // namespace ruko::config
