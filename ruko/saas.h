// ruko.saas: the dashboard session of the process (login, logout), the push of every stored
// record to the dashboard and the one helper every dashboard request goes through.
#pragma once
#include "ruko/support/support.h"

namespace ruko::saas {
void publish(py::module_ m);
// HTTP POST of `body` as JSON to `url` through requests, bounded by the module's connect and
// read time-outs (CONNECT_TIMEOUT, READ_TIMEOUT). The client's errors pass unchanged.
py::object post_json(py::handle url, py::handle body);
// The session's (server, token); each None when no session is set.
std::pair<py::object, py::object> server_config();
}  // namespace ruko::saas
