// ruko.db.models.session: database location, engine and the thread-scoped sessions.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::models::session {
void publish(py::module_ m);
// The configured database address with its password masked; a note instead when it cannot be read.
std::string masked_dsn();
// Gives the calling thread's connection back to the engine's pool by ending its session's
// transaction (a commit; it writes what the session holds, as the library's writes do). The
// thread keeps its session and the rows in it, which are read again on their next use. Nothing
// happens before the first database use or on a thread without a session.
void release();
// Runs `body`, then ends the thread's session transaction as `release` does; when `body` raises,
// the transaction is rolled back instead and the error passes on. Every public operation that
// reads or writes rows ends through it, so its thread holds no connection once it returns.
py::object releasing(const std::function<py::object()> &body);
}
