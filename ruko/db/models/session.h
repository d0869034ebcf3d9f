// ruko.db.models.session: database location, engine and the thread-scoped sessions.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::models::session {
void publish(py::module_ m);
// The configured database address with its password masked; a note instead when it cannot be read.
std::string masked_dsn();
}
