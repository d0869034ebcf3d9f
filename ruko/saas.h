// ruko.saas: the dashboard session of the process (login, logout), the push of every stored
// record to the dashboard and the one helper every dashboard request goes through.
#pragma once
#include "ruko/support/support.h"

namespace ruko::saas {
void publish(py::module_ m);
// The answer to a dashboard request. Every request carries the token, so a redirect to another
// origin (scheme, host and port) is not followed: `reply` is then the redirect itself and
// `redirected_to` names the origin it pointed to (empty when the reply is the dashboard's own).
struct Reply {
    py::object reply;
    std::string redirected_to;
};
// HTTP POST of `body` as JSON to `url` through requests, bounded by the module's connect and
// read time-outs (CONNECT_TIMEOUT, READ_TIMEOUT) and, as a whole, by their sum (then requests'
// Timeout is raised, also for a reply cut off there that the client would take as complete);
// redirects within the origin are followed. The client's errors pass unchanged.
Reply post_json(py::handle url, py::handle body);
// The `proxies` argument of a request to `url`: a loopback address is reached directly (the
// traffic, token included, stays on this machine), any other through the environment's proxies.
py::dict loopback_proxies(py::handle url);
// The session's (server, token); each None when no session is set.
std::pair<py::object, py::object> server_config();
// `address` as messages show it: scheme, "://" and host[:port], without user and password.
std::string shown_address(py::handle address);
}  // namespace ruko::saas
