// ruko.saas: dashboard session and record push. The token only ever travels in request bodies;
// every text this module shows has the address's user and password and the token removed.
#include "ruko/saas.h"

#include <atomic>

#include "ruko/db/models/session.h"

namespace ruko::saas {
namespace sp = ruko::support;
namespace {

constexpr const char *kModule = "ruko.saas";
constexpr const char *kConnected =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";
constexpr const char *kFailedToSubmit =
    "\nI couldn't submit new data to the dashboard at {url}. The error was:\n\n    {error}\n\n"
    "I will keep trying but won't show this message again.\n\n"
    "Consider logging out with ruko.logout() if you're no longer using a dashboard.";
constexpr const char *kFailedHttp =
    "\nI couldn't submit new data to the dashboard at {url}.\n\nThe server replied with error code {error_code}\n\n"
    "I will keep trying but won't show this message again.\n\n"
    "Consider logging out with ruko.logout() if you're no longer using a dashboard.";

py::module_ module() { return sp::import(kModule); }
py::dict current() { return module().attr("__current_config"); }
py::object parse() { return sp::import("urllib.parse"); }

// `text` with the secrets of `base` (its user:password@ part) and `token` taken out.
std::string scrubbed(std::string text, py::handle base, py::handle token) {
    auto replace_all = [&text](const std::string &from, const std::string &to) {
        if (from.empty()) return;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    if (!base.is_none()) {
        py::str netloc = parse().attr("urlsplit")(base).attr("netloc");
        py::tuple split = netloc.attr("rpartition")("@");
        std::string userinfo = py::str(split[0]).cast<std::string>();
        if (!userinfo.empty()) replace_all(userinfo + "@", "");
    }
    if (py::isinstance<py::str>(token)) replace_all(token.cast<std::string>(), "***");
    return text;
}

[[noreturn]] void login_error(const std::string &message) { sp::raise(module().attr("LoginError"), message); }

// True for localhost and every loopback IP address (127.0.0.0/8, ::1, also in brackets).
bool is_loopback(py::handle hostname) {
    if (hostname.is_none()) return false;
    std::string host = py::str(hostname).cast<std::string>();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    try {
        return py::bool_(sp::import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// `url` as the HTTP client reads it (urllib3's parser, which requests uses), or None when it
// cannot read it; requests then refuses the address before sending anything.
py::object client_view(py::handle url) {
    try {
        return sp::cached_attr("urllib3.util", "parse_url")(url);
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// Where a request to `url` goes: scheme, host and port (the scheme's default when none is
// written), as the HTTP client reads the address.
struct Origin {
    std::string scheme, host;
    long port = -1;
    bool operator==(const Origin &) const = default;
    std::string text() const { return scheme + "://" + host + (port < 0 ? "" : ":" + std::to_string(port)); }
};

std::optional<Origin> origin_of(py::handle url) {
    py::object view = client_view(url);
    if (view.is_none() || view.attr("host").is_none()) return std::nullopt;
    Origin o;
    o.scheme = view.attr("scheme").is_none() ? "" : py::str(view.attr("scheme")).cast<std::string>();
    o.host = py::str(view.attr("host")).cast<std::string>();
    py::object port = view.attr("port");
    o.port = !port.is_none() ? port.cast<long>() : o.scheme == "http" ? 80 : o.scheme == "https" ? 443 : -1;
    return o;
}

// The token must reach the dashboard the user named and nobody else. An address whose host the
// standard splitter and the HTTP client could read differently (a backslash, a user name or
// password before an "@") is refused, and plain http goes only to this machine, as both read it.
void check_address(py::handle server, py::handle parts, py::handle check, const std::string &shown) {
    if (py::str(server).cast<std::string>().find('\\') != std::string::npos)
        login_error("Refusing the dashboard address: it holds a backslash, which HTTP clients read in different ways");
    py::object view = client_view(check);
    bool userinfo = py::str(parts.attr("netloc")).cast<std::string>().find('@') != std::string::npos ||
                    (!view.is_none() && !view.attr("auth").is_none());
    if (userinfo)
        login_error("Refusing the dashboard address " + shown +
                    ": it holds a user name or password, and the token is the only credential sent");
    if (py::str(parts.attr("scheme")).cast<std::string>() != "http") return;
    if (!is_loopback(parts.attr("hostname")) || (!view.is_none() && !is_loopback(view.attr("host"))))
        login_error("Refusing to send the token to " + shown +
                    " over plain http: use https (http is accepted only for a loopback address)");
}

py::object login(py::object server, py::object token) {
    if (!py::isinstance<py::str>(server)) sp::raise_type_error("server must be str, not " + sp::type_name(server));
    py::object parts = parse().attr("urlparse")(server);
    py::str base = py::str(py::str(parts.attr("scheme")).cast<std::string>() + "://" +
                           py::str(parts.attr("netloc")).cast<std::string>());
    std::string shown = shown_address(base);
    py::object check = parse().attr("urljoin")(base, "/api/test-token");
    check_address(server, parts, check, shown);
    py::dict body;
    body["token"] = token;
    Reply sent;
    try {
        sent = post_json(check, body);
    } catch (const py::error_already_set &e) {
        if (!e.matches(sp::cached_attr("requests", "RequestException"))) throw;
        // Raised without the client's error attached: its chain could show the address.
        login_error("Failed to connect to " + shown + ": " + scrubbed(py::str(e.value()).cast<std::string>(), base, token));
    }
    if (!sent.redirected_to.empty())
        login_error("The dashboard at " + shown + " redirected the token check to " + sent.redirected_to +
                    ": the token is sent to no other origin");
    py::object reply = sent.reply;
    int status = sp::cast<int>(reply.attr("status_code"), "status_code");
    if (status != 200) login_error("Invalid authentication token: " + std::to_string(status));
    py::object answer = reply.attr("json")();
    if (!py::isinstance<py::dict>(answer) || !answer.contains("uuid")) login_error("Invalid response from the dashboard");
    py::object remote = answer["uuid"];
    py::object config = sp::cached_attr("ruko.db.models", "Config");
    py::object local = db::models::session::releasing([&] {
        return config.attr("get")(sp::cached_attr("ruko.db.models.session", "get_session")(), config.attr("UUID"));
    });
    if (!py::isinstance<py::str>(local)) sp::raise_value_error("UUID must be a string");
    if (py::bool_(sp::equals(remote, local))) login_error("Cannot login to the same database!");
    py::dict session = current();
    session["server"] = base;
    session["token"] = token;
    return py::str(kConnected);
}

void logout() {
    py::dict session = current();
    session["server"] = py::none();
    session["token"] = py::none();
}

void write_error(py::object message) {
    py::module_ m = module();
    if (py::bool_(sp::equals(message, m.attr("__last_error")))) return;
    sp::import("sys").attr("stderr").attr("write")(message);
    m.attr("__last_error") = message;
}

std::string session_address() { return shown_address(current()["server"]); }

void submit_data_to_server(py::object url, py::object json_data) {
    py::module_ m = module();
    try {
        Reply answer = post_json(url, json_data);
        int status = sp::cast<int>(answer.reply.attr("status_code"), "status_code");
        // A redirect away from the dashboard is not followed: it fails the push like an error status.
        if (status >= 400 || !answer.redirected_to.empty())
            write_error(m.attr("FAILED_HTTP_ERROR_MESSAGE")
                            .attr("format")(py::arg("url") = session_address(), py::arg("error_code") = status));
    } catch (const py::error_already_set &e) {
        // Every failure of the request (refused, reset, timed out, a body it cannot encode) is
        // reported: a dead or slow dashboard must never fail the work that stored the record.
        if (!e.matches(sp::cached_attr("requests", "RequestException"))) throw;
        auto [server, token] = server_config();
        std::string error = scrubbed(py::str(e.value()).cast<std::string>(), server, token);
        write_error(m.attr("FAILED_TO_SUBMIT_MESSAGE").attr("format")(py::arg("url") = session_address(),
                                                                      py::arg("error") = error));
    }
}

void submit_record_to_dashboard(py::object record) {
    auto [server, token] = server_config();
    if (server.is_none()) return;
    sp::cached_attr("ruko.db.models.session", "get_session")().attr("add")(record);
    py::set exclude;
    exclude.add(sp::cached_attr("ruko.db.models", "User"));
    py::object tree = sp::cached_attr("ruko.saas.serialize", "create_object_tree")(record, exclude);
    py::dict body;
    body["record"] = tree;
    body["token"] = token;
    submit_data_to_server(parse().attr("urljoin")(server, "/api/submit"), body);
}

}  // namespace

std::string shown_address(py::handle address) {
    if (address.is_none()) return "None";
    py::object parts = parse().attr("urlsplit")(address);
    py::str netloc = parts.attr("netloc");
    py::object host = netloc.attr("rpartition")("@")[py::int_(2)];
    return py::str(parts.attr("scheme")).cast<std::string>() + "://" + py::str(host).cast<std::string>();
}

py::dict loopback_proxies(py::handle url) {
    py::dict proxies;
    py::object host = parse().attr("urlsplit")(url).attr("hostname");
    py::object view = client_view(url);
    // Both readings of the address must be this machine: the proxy is skipped by requests' reading.
    if (is_loopback(host) && !view.is_none() && is_loopback(view.attr("host"))) proxies["no_proxy"] = host;
    return proxies;
}

namespace {

// The whole-request bound. The client's time-outs bound each wait for the socket, so a server
// that trickles a byte at a time keeps a request going for ever; at the deadline a timer shuts
// down the sockets of the request's connections, which ends whatever wait is under way. A reply
// cut off there can read as complete to the client (it ends where the socket was shut), so
// whichever comes first, the end of the request or the deadline, decides the outcome.
struct Deadline {
    enum State { running, finished, expired };
    py::list connections;  // every connection the request's pools made
    std::atomic<State> state{running};
    bool has_expired() const { return state == expired; }
    // Whether this call moved the request from running to `to`; once decided it stays.
    bool settle(State to) {
        State expected = running;
        return state.compare_exchange_strong(expected, to);
    }
};
using DeadlinePtr = std::shared_ptr<Deadline>;

void shut_down(py::handle connection) {
    py::object sock = py::getattr(connection, "sock", py::none());
    if (sock.is_none()) return;
    try {
        // The plain socket's shutdown: a TLS socket's own would drop its state under a reader.
        sp::cached_attr("socket", "socket").attr("shutdown")(sock, sp::cached_attr("socket", "SHUT_RDWR"));
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;  // already closed
    }
}

// `manager`'s pools (one per scheme) keep each connection they make in `deadline`; a connection
// that was still connecting at the deadline is shut down as soon as it connects.
void watch_pools(const DeadlinePtr &deadline, py::object manager) {
    py::dict classes;
    for (auto item : py::dict(manager.attr("pool_classes_by_scheme"))) {
        py::object pool_class = py::reinterpret_borrow<py::object>(item.second);
        classes[item.first] = py::cpp_function([deadline, pool_class](py::args a, py::kwargs kw) {
            py::object pool = pool_class(*a, **kw);
            py::object connection_class = pool.attr("ConnectionCls");
            pool.attr("ConnectionCls") = py::cpp_function([deadline, connection_class](py::args a, py::kwargs kw) {
                py::object connection = connection_class(*a, **kw);
                // The class's connect and a weak reference: the connection's own attribute must not
                // keep the connection alive.
                py::object connect = py::type::of(connection).attr("connect");
                connection.attr("connect") = py::cpp_function([deadline, connect, weak = py::weakref(connection)] {
                    py::object self = weak();
                    connect(self);
                    if (deadline->has_expired()) shut_down(self);
                });
                deadline->connections.append(connection);
                return connection;
            });
            return pool;
        });
    }
    manager.attr("pool_classes_by_scheme") = classes;
}

// Every connection of `session`, direct or through a proxy, is kept in `deadline`.
void watch(const DeadlinePtr &deadline, py::object session) {
    for (auto item : py::dict(session.attr("adapters"))) {
        py::object adapter = py::reinterpret_borrow<py::object>(item.second);
        watch_pools(deadline, adapter.attr("poolmanager"));
        py::object proxy_manager_for = adapter.attr("proxy_manager_for");
        py::object watched = py::dict();  // the proxy managers already watched, by proxy address
        adapter.attr("proxy_manager_for") = py::cpp_function([deadline, proxy_manager_for, watched](py::args a, py::kwargs kw) {
            py::object manager = proxy_manager_for(*a, **kw);
            py::object key = a[0];
            if (!watched.contains(key) || !py::object(watched[key]).is(manager)) {
                watch_pools(deadline, manager);
                watched[key] = manager;
            }
            return manager;
        });
    }
}

// Shuts down the socket of every connection of `deadline`, unless the request ended first.
void expire(const DeadlinePtr &deadline) {
    if (!deadline->settle(Deadline::expired)) return;
    for (py::handle connection : deadline->connections) shut_down(connection);
}

[[noreturn]] void raise_cut_off(py::handle url, double seconds) {
    sp::raise(sp::cached_attr("requests", "Timeout"),
              "The dashboard at " + shown_address(url) + " sent no complete answer within " +
                  py::str(py::float_(seconds)).cast<std::string>() +
                  " s (ruko.saas.CONNECT_TIMEOUT + ruko.saas.READ_TIMEOUT)");
}

}  // namespace

Reply post_json(py::handle url, py::handle body) {
    py::module_ m = module();
    py::object connect = m.attr("CONNECT_TIMEOUT"), read = m.attr("READ_TIMEOUT");
    py::tuple timeout = py::make_tuple(connect, read);
    auto refused = std::make_shared<Reply>();
    py::object session = sp::cached_attr("requests", "Session")();
    // requests hands every redirect it is about to follow to rebuild_auth, with the request as it
    // will be sent: the one place that sees the address the client really uses next. Our requests
    // carry no credential header, so there is nothing to rebuild within the origin.
    session.attr("rebuild_auth") = py::cpp_function([refused](py::object next, py::object response) {
        auto from = origin_of(response.attr("url")), to = origin_of(next.attr("url"));
        if (from && to && *from == *to) return;
        refused->reply = response;
        refused->redirected_to = to ? to->text() : shown_address(next.attr("url"));
        sp::raise(PyExc_RuntimeError, "redirect to another origin not followed");
    });
    auto deadline = std::make_shared<Deadline>();
    watch(deadline, session);
    double seconds = py::float_(connect).cast<double>() + py::float_(read).cast<double>();
    py::object timer = sp::cached_attr("threading", "Timer")(seconds, py::cpp_function([deadline] { expire(deadline); }));
    timer.attr("daemon") = true;
    timer.attr("start")();
    // Whether the deadline came before the request ended; no socket is shut after this.
    auto end_request = [&] {
        bool cut_off = !deadline->settle(Deadline::finished);
        timer.attr("cancel")();
        session.attr("close")();
        return cut_off;
    };
    py::object reply;
    try {
        reply = session.attr("post")(url, py::arg("json") = body, py::arg("timeout") = timeout,
                                     py::arg("proxies") = loopback_proxies(url));
    } catch (const py::error_already_set &) {
        bool cut_off = end_request();
        if (refused->reply) return *refused;
        if (cut_off) raise_cut_off(url, seconds);
        throw;
    }
    if (end_request()) raise_cut_off(url, seconds);
    return {reply, {}};
}

std::pair<py::object, py::object> server_config() {
    py::dict session = current();
    py::object server = session["server"];
    return {server, session["token"]};
}

void publish(py::module_ m) {
    m.attr("__doc__") = "The dashboard client: session, login and the push of stored records.";
    py::dict session;
    session["server"] = py::none();
    session["token"] = py::none();
    m.attr("__current_config") = session;
    m.attr("__last_error") = py::none();
    // Bounds of every dashboard request, in seconds: connecting, then each wait for data.
    m.attr("CONNECT_TIMEOUT") = 5.0;
    m.attr("READ_TIMEOUT") = 30.0;
    m.attr("FAILED_TO_SUBMIT_MESSAGE") = kFailedToSubmit;
    m.attr("FAILED_HTTP_ERROR_MESSAGE") = kFailedHttp;
    sp::make_exception(m, "LoginError");
    auto def = [&](const char *name, std::vector<sp::Param> params, sp::Body body, const char *doc = "") {
        sp::def(m, {name, kModule, "", doc, sp::signature(params)}, std::move(body));
    };
    def("is_logged_in", {}, [](const sp::Args &) { return py::bool_(!server_config().first.is_none()); });
    def("get_server_config", {}, [](const sp::Args &) {
        auto [server, token] = server_config();
        return py::object(py::make_tuple(server, token));
    });
    def("login", {{"server"}, {"token"}}, [](const sp::Args &a) { return login(a["server"], a["token"]); },
        "Connect to a dashboard service, checking the token first.");
    def("logout", {}, [](const sp::Args &) { logout(); return py::none(); }, "Forget the dashboard session.");
    def("login_using_token", {{"host"}, {"token"}}, [](const sp::Args &a) {
        py::object host = a["host"], token = a["token"];
        return sp::context_manager(
            [host, token]() -> py::object {
                try {
                    return login(host, token);
                } catch (...) {
                    logout();
                    throw;
                }
            },
            [](bool) { logout(); });
    }, "Logged in to a dashboard for the duration of a block.");
    def("write_error", {{"message"}}, [](const sp::Args &a) { write_error(a["message"]); return py::none(); });
    def("submit_data_to_server", {{"url"}, {"json_data"}}, [](const sp::Args &a) {
        submit_data_to_server(a["url"], a["json_data"]);
        return py::none();
    });
    def("submit_record_to_dashboard", {{"record"}}, [](const sp::Args &a) {
        submit_record_to_dashboard(a["record"]);
        return py::none();
    });
    sp::set_all(m, {"login", "logout", "login_using_token", "LoginError", "submit_record_to_dashboard"});
}

}  // namespace ruko::saas
