// ruko.saas.fetch: posts the session's token (and further entries) to a dashboard path and
// hands back one entry of the JSON reply, or the caller's default.
#include "ruko/saas/fetch.h"

#include "ruko/saas.h"
#include "ruko/support/values.h"

namespace ruko::saas::fetch {
namespace sp = ruko::support;

namespace {

// The text of every failed listing: the path, the dashboard and the cause.
std::string listing_failure(const std::string &path, py::handle server, const std::string &cause) {
    return "Could not read " + path + " from the dashboard at " + saas::shown_address(server) + ": " + cause;
}

// A failed list request (no connection, no answer in time, a reply that is not JSON) as one
// error of the client's own type that names the dashboard and the cause, without the client's
// internals chained to it. Callers that catch the client's error types still catch it.
[[noreturn]] void raise_fetch_error(const py::error_already_set &e, py::handle server, py::handle path) {
    py::module_ saas = sp::import("ruko.saas");
    py::object error = e.value(), type = e.type();
    std::string cause;
    bool not_json = py::isinstance(error, sp::cached_attr("json", "JSONDecodeError"));
    if (py::isinstance(error, sp::cached_attr("requests", "ReadTimeout")))
        cause = "no answer within " + py::str(saas.attr("READ_TIMEOUT")).cast<std::string>() + " s (ruko.saas.READ_TIMEOUT)";
    else if (py::isinstance(error, sp::cached_attr("requests", "ConnectTimeout")))
        cause = "no connection within " + py::str(saas.attr("CONNECT_TIMEOUT")).cast<std::string>() + " s (ruko.saas.CONNECT_TIMEOUT)";
    else if (not_json)
        cause = "the reply is not JSON";
    else
        cause = py::str(error).cast<std::string>();
    std::string message = listing_failure(py::str(path).cast<std::string>(), server, cause);
    // The decoding error also records where the reply stopped making sense.
    py::object raised = not_json ? type(message, error.attr("doc"), error.attr("pos")) : type(message);
    sp::raise_with(type, raised);
}

// What a decoded JSON value is, in JSON's own words.
std::string json_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (py::isinstance<py::bool_>(value)) return "a boolean";
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return "a number";
    if (py::isinstance<py::str>(value)) return "a text";
    if (py::isinstance<py::list>(value)) return "a list";
    if (py::isinstance<py::dict>(value)) return "an object";
    return sp::type_name(value);
}

// A reply of the wrong shape fails the listing with the error of a reply that is not JSON, in the
// same form; its text is the cause alone, since no position of the reply is wrong.
[[noreturn]] void raise_wrong_shape(py::handle listed, const char *url, const std::string &cause) {
    std::string message = listing_failure(url, saas::server_config().first, cause);
    py::object type = sp::cached_attr("requests", "JSONDecodeError");
    py::object raised = type(message, sp::cached_attr("json", "dumps")(listed, py::arg("default") = sp::builtin("repr")), 0);
    raised.attr("args") = py::make_tuple(message);
    sp::raise_with(type, raised);
}

}  // namespace

py::list checked_list(py::handle listed, const char *url, const char *key, const char *non_null) {
    std::string named = "\"" + std::string(key) + "\"";
    if (!py::isinstance<py::list>(listed))
        raise_wrong_shape(listed, url, "the reply's " + named + " is " + json_kind(listed) + ", not a list of objects");
    py::list entries = py::reinterpret_borrow<py::list>(listed);
    for (size_t i = 0; i < entries.size(); ++i) {
        py::handle entry = entries[i];
        std::string shown = named + "[" + std::to_string(i) + "]";
        if (!py::isinstance<py::dict>(entry))
            raise_wrong_shape(listed, url, "the reply's " + shown + " is " + json_kind(entry) + ", not an object");
        if (non_null && entry.contains(non_null) && entry[non_null].is_none())
            raise_wrong_shape(listed, url, "the reply's " + shown + " has the " + non_null + " null");
    }
    return entries;
}

void publish(py::module_ m) {
    m.attr("__doc__") = "Lists read from the dashboard service.";
    sp::def(m,
            {"fetch_item", "ruko.saas.fetch", "", "The entry `key` of the dashboard's reply to `url`, or `default`.",
             sp::signature({{"url"}, {"key"}, {"default", py::none()}, {"args", py::none()}})},
            [](const sp::Args &a) -> py::object {
                auto [server, token] = saas::server_config();
                if (server.is_none()) return a["default"];
                py::object address = sp::cached_attr("urllib.parse", "urljoin")(server, a["url"]);
                py::dict body;
                body["token"] = token;
                if (!a.is_none("args")) body.attr("update")(a["args"]);
                // Every failure of the request or of its reply's decoding reaches the caller, within
                // the time-outs; a redirect to another origin is a reply without the list.
                py::object answer;
                try {
                    saas::Reply reply = saas::post_json(address, body);
                    if (!reply.redirected_to.empty() || !py::int_(200).equal(reply.reply.attr("status_code")))
                        return a["default"];
                    answer = reply.reply.attr("json")();
                } catch (const py::error_already_set &e) {
                    if (!e.matches(sp::cached_attr("requests", "RequestException"))) throw;
                    raise_fetch_error(e, server, a["url"]);
                }
                if (py::isinstance<py::dict>(answer) && answer.contains(a["key"])) return answer[a["key"]];
                return a["default"];
            });
}

}  // namespace ruko::saas::fetch
