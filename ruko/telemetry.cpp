/*
 * Builds usage reports and posts them as JSON, with its settings held as attributes of the Python
 * module instead of C++ variables. publish() fills in the endpoint, the thread pool and the start
 * time; is_enabled() reads the stored choice from the database when `__enabled` is still None. An
 * event travels from `api_event_telemetry` through report_name_and_value() and send() to the pool,
 * where a worker runs `_request`. The "library-exit" report is the exception: it is posted in the
 * calling thread.
 */
#include "ruko/telemetry.h"

#include "ruko/db/models/session.h"
#include "ruko/saas.h"

namespace ruko::telemetry {
namespace sp = ruko::support;

namespace {
constexpr const char *kModule = "ruko.telemetry";
constexpr const char *kWebApiModule = "ruko_web_api";
// Built-in endpoints; RUKO_TELEMETRY_URL, read at import, overrides both.
constexpr const char *kServiceEndpoint = "https://app.ruko.ai/api/telemetry";
constexpr const char *kDevelopmentEndpoint = "http://localhost:3000/api/telemetry";
// requests applies this limit to connecting and to each wait for data, not to the whole exchange.
// It matters most for the exit report, which holds up its caller.
constexpr double kTimeoutSeconds = 3.0;

// Looked up anew on each use, so a value that Python code assigns to the module is seen here as
// well.
py::module_ state() { return sp::import(kModule); }
py::object config_record() { return sp::cached_attr("ruko.db.models", "Config"); }
py::object session() { return sp::import("ruko.db.models.session").attr("get_session")(); }
py::object events() { return sp::import("ruko.db.events"); }
// The interpreter defines `sys.ps1` only in interactive mode.
bool interactive() { return py::hasattr(sp::import("sys"), "ps1"); }
bool web_api_loaded() { return sp::import("sys").attr("modules").contains(kWebApiModule); }

// Writes the database only; callers set `__enabled` themselves, as that is what send() goes by.
void store_choice(bool enabled) {
    py::object config = config_record();
    config.attr("set")(session(), config.attr("TELEMETRY_ENABLED"), enabled);
}

// `__enabled` has three states: None until the database has been asked, then True or False. The
// first call that finds None loads the choice and the UUID and registers the event handler; later
// calls just return the flag. The handler is registered whatever the answer, and send() turns
// events away while the flag is False.
bool is_enabled() {
    py::module_ m = state();
    if (m.attr("__enabled").is_none()) {
        db::models::session::releasing([&]() -> py::object {
            py::object config = config_record();
            py::object db = session();
            // Conversion to bool turns a stored None into False, so the None test above does not
            // send the next call back to the database.
            m.attr("__enabled") = py::bool_(config.attr("get")(db, config.attr("TELEMETRY_ENABLED")));
            m.attr("UUID") = config.attr("get")(db, config.attr("UUID"));
            return py::none();
        });
        events().attr("add_global_handler")(m.attr("api_event_telemetry"));
    }
    return py::bool_(m.attr("__enabled"));
}

// Runs on a pool worker through `_request`, or directly in the caller's thread for the exit
// report. The reply is not looked at, so an HTTP error status passes silently like a success; only
// exceptions reach the handler below.
void request(py::object body) {
    py::module_ requests = sp::import("requests");
    try {
        py::object endpoint = state().attr("SERVER_ENDPOINT");
        requests.attr("post")(endpoint, py::arg("json") = body, py::arg("timeout") = kTimeoutSeconds,
                              py::arg("proxies") = saas::loopback_proxies(endpoint));
    } catch (py::error_already_set &e) {
        // Network failures are dropped without a word; anything else is a fault and passes.
        if (!e.matches(requests.attr("RequestException"))) throw;
    }
}

void send(py::object event_name, py::kwargs fields) {
    if (!is_enabled()) return;
    py::module_ m = state();
    py::dict body;
    body["event_name"] = event_name;
    body["time"] = sp::cached_attr("time", "time")();
    body["uuid"] = m.attr("UUID");
    body["sid"] = m.attr("SID");
    body["interactive"] = interactive();
    // Added after the standard entries, so a field of the same name wins: a field called "time"
    // replaces the timestamp set above.
    for (auto [key, value] : fields) body[key] = value;
    // The exit report carries the run time in whole seconds, replacing any `value` passed in: a
    // start at 100.2 and an exit at 107.9 give 7. It is posted directly because the pool refuses
    // new work once it has been shut down.
    if (event_name.equal(py::str("library-exit"))) {
        py::object start = m.attr("START_TIME");
        py::object elapsed = sp::cached_attr("time", "time")() - start;
        body["value"] = sp::builtin("int")(elapsed);
        request(body);
        return;
    }
    try {
        // The future is not kept, so an exception that `_request` raises on the worker does not
        // reach the caller of send(). The try block covers only the hand-over to the pool.
        m.attr("THREADPOOL").attr("submit")(m.attr("_request"), body);
    } catch (py::error_already_set &e) {
        // After the pool has shut down at exit, reports are dropped like failed requests.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

// Returns the report's name and sets `value` to its detail, which stays None when the arguments
// lack the expected shape. A SCAN_STARTED event with arguments (x, {"scan": s}, "demo") gives
// "start-scan-demo" and s.id; without a third argument the name ends in "None". For a created
// record only the table name is taken, and the event's own lower-cased value is the name.
py::object report_name_and_value(py::object event, py::tuple args, py::object &value) {
    py::object kinds = events().attr("Events");
    value = py::none();
    if (event.is(kinds.attr("DB_RECORD_CREATED")) && !args.empty()) {
        value = args[0].attr("__tablename__");
    } else if (event.is(kinds.attr("SCAN_STARTED"))) {
        py::object kind = args.size() > 2 ? py::object(args[2]) : py::none();
        if (args.size() > 1 && py::isinstance<py::dict>(args[1]) && args[1].contains("scan")) value = args[1]["scan"].attr("id");
        return py::str("start-scan-") + py::str(kind);
    } else if (event.is(kinds.attr("SCAN_FINISHED"))) {
        if (args.size() > 1 && py::hasattr(args[1], "id")) value = args[1].attr("id");
        return py::str("finish-scan");
    }
    return py::str(event.attr("value")).attr("lower")();
}

sp::FunctionSpec spec(const char *name, const char *doc, std::vector<sp::Param> params = {},
                      py::object returns = sp::no_default()) {
    return sp::FunctionSpec{name, kModule, name, doc ? doc : "", sp::signature(params, std::move(returns))};
}
}  // namespace

void publish(py::module_ m) {
    py::object environ = sp::cached_attr("os", "environ");
    py::object configured = environ.attr("get")("RUKO_TELEMETRY_URL", "");
    // The package file ends in ".py" only when the package runs from Python sources.
    py::object package = sp::import("sys").attr("modules").attr("get")("ruko");
    std::string file = py::str(py::getattr(package, "__file__", py::str("")));
    // A package file ending in "__init__.py" selects the development endpoint, an extension module
    // the service one. If `sys.modules` has no "ruko" entry, getattr falls back to its default and
    // the service endpoint is used.
    m.attr("SERVER_ENDPOINT") = py::bool_(configured) ? configured
                                : py::str(file.ends_with(".py") ? kDevelopmentEndpoint : kServiceEndpoint);
    py::object pool = sp::cached_attr("concurrent.futures", "ThreadPoolExecutor")();
    m.attr("THREADPOOL") = pool;
    m.attr("SID") = sp::cached_attr("shortuuid", "uuid")();
    m.attr("UUID") = py::none();
    m.attr("START_TIME") = sp::cached_attr("time", "time")();
    // With wait=False the shutdown call returns at once instead of blocking on posts still under
    // way.
    sp::import("atexit").attr("register")(pool.attr("shutdown"), py::arg("wait") = false);
    // The web service loads this module first: reporting stays off there and the database is not asked.
    m.attr("__enabled") = web_api_loaded() ? py::object(py::bool_(false)) : py::object(py::none());

    py::object text = sp::builtin("str");
    sp::def(m, spec("_request", "Posts one report; network failures are dropped.", {{"json"}}), [](const sp::Args &a) {
        request(a["json"]);
        return py::none();
    });
    sp::def(m, spec("send_telemetry", "Sends one usage report when reporting is enabled.",
                    {{"event_name", sp::no_default(), sp::Kind::positional_or_keyword, text},
                     {"kwargs", sp::no_default(), sp::Kind::var_keyword}}),
            [](const sp::Args &a) {
                send(a["event_name"], a["kwargs"]);
                return py::none();
            });
    sp::def(m, spec("is_telemetry_enabled", "Whether the user has opted in to usage reporting.", {},
                    sp::builtin("bool")),
            [](const sp::Args &) { return py::bool_(is_enabled()); });
    sp::def(m, spec("enable_telemetry", "Opts in to anonymous usage reporting."), [](const sp::Args &) {
        py::module_ m = state();
        // Set before send() below, which then passes its gate without is_enabled() going to the
        // database. That also skips the handler registration in is_enabled(), so it is done here.
        m.attr("__enabled") = true;
        store_choice(true);
        if (!web_api_loaded()) events().attr("add_global_handler")(m.attr("api_event_telemetry"));
        py::object version_info = sp::import("sys").attr("version_info");
        py::str python_version = py::str("{}.{}.{}").format(version_info.attr("major"), version_info.attr("minor"),
                                                            version_info.attr("micro"));
        py::kwargs fields;
        fields["ruko_version"] = py::getattr(sp::import("ruko"), "__version__", py::none());
        fields["python_version"] = python_version;
        fields["platform"] = sp::import("sys").attr("platform");
        send(py::str("telemetry-enabled"), fields);
        if (interactive()) py::print("Thanks. Telemetry can be disabled with `ruko.disable_telemetry()`");
        return py::none();
    });
    sp::def(m, spec("disable_telemetry", "Opts out of usage reporting."), [](const sp::Args &) {
        py::module_ m = state();
        // From here on send() returns early, so an event dispatched before the handler is removed
        // below yields no report.
        m.attr("__enabled") = false;
        store_choice(false);
        events().attr("remove_global_handler")(m.attr("api_event_telemetry"));
        return py::none();
    });
    sp::def(m, spec("api_event_telemetry", "Reports every dispatched event (the dispatcher's global handler).",
                    {{"event"}, {"args", sp::no_default(), sp::Kind::var_positional}}),
            [](const sp::Args &a) {
                // Starts as a null object; report_name_and_value() sets it to None before anything
                // else, so a real Python object goes into the fields.
                py::object value;
                py::object name = report_name_and_value(a["event"], a["args"], value);
                py::kwargs fields;
                fields["value"] = value;
                send(name, fields);
                return py::none();
            });
    sp::set_all(m, {"enable_telemetry", "disable_telemetry", "send_telemetry"});
}
}  // namespace ruko::telemetry
