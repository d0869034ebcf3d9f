#include "ruko/db/models/session.h"

namespace ruko::db::models::session {
namespace sp = ruko::support;

namespace {
constexpr const char *kModule = "ruko.db.models.session";
constexpr const char *kAppName = "ruko";
constexpr const char *kAppAuthor = "ruko";

py::module_ state() { return sp::import(kModule); }

// Runs `body` holding the module's lock: threads that first use the database together make one
// engine and one registry and migrate once.
template <typename F> py::object locked(F &&body) {
    py::object lock = state().attr("_LOCK");
    lock.attr("acquire")();
    try {
        py::object result = body();
        lock.attr("release")();
        return result;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// The address as SQLAlchemy reads it; an address it cannot read is reported with its password
// masked, never in clear.
py::object parsed_url(const std::string &dsn) {
    try {
        return sp::cached_attr("sqlalchemy.engine", "make_url")(dsn);
    } catch (py::error_already_set &e) {
        if (!e.matches(sp::cached_attr("sqlalchemy.exc", "ArgumentError")) && !e.matches(PyExc_ValueError)) throw;
        // The address is not repeated: where its password sits is unknown once it cannot be read.
        sp::raise(sp::cached_attr("sqlalchemy.exc", "ArgumentError"),
                  "Could not parse the database address (RUKO_DSN) as a SQLAlchemy URL");
    }
}

bool is_sqlite(const std::string &dsn) {
    return parsed_url(dsn).attr("get_backend_name")().cast<std::string>() == "sqlite";
}

// Seconds a SQLite connection waits for another connection's lock before giving up, so a scan
// computed while another process writes is still recorded.
constexpr int kSqliteLockWait = 30;
// Seconds to wait for a PostgreSQL server to answer a connection, so a server that accepts and
// never answers does not stall the package import.
constexpr int kPostgresConnectWait = 10;
// libpq's TCP keepalives and user timeout: a server that vanishes mid-query (host down, network
// cut) is noticed within about 30 s (idle 10 s, then 4 probes 5 s apart; unacknowledged data
// gives up after 30 s) instead of a read that waits forever.
const std::pair<const char *, int> kPostgresDeadPeer[] = {
    {"keepalives", 1}, {"keepalives_idle", 10}, {"keepalives_interval", 5}, {"keepalives_count", 4},
    {"tcp_user_timeout", 30000},
};

// The driver's connection arguments; a value the address itself gives wins.
py::dict connect_args(py::handle url) {
    py::dict args;
    py::object given = url.attr("query");
    auto by_default = [&](const char *name, py::object value) {
        if (!given.contains(name)) args[name] = value;
    };
    std::string backend = url.attr("get_backend_name")().cast<std::string>();
    std::string driver = url.attr("get_driver_name")().cast<std::string>();
    if (backend == "sqlite") {
        args["check_same_thread"] = false;
        by_default("timeout", py::int_(kSqliteLockWait));
    } else if (backend == "postgresql" && (driver == "psycopg" || driver == "psycopg2")) {
        by_default("connect_timeout", py::int_(kPostgresConnectWait));  // a libpq setting, read by both
        for (const auto &[name, value] : kPostgresDeadPeer) by_default(name, py::int_(value));
    }
    return args;
}

std::string dsn() { return state().attr("_dsn").cast<std::string>(); }

py::object get_engine() {
    py::module_ m = state();
    if (!m.attr("_engine").is_none()) return m.attr("_engine");
    return locked([&]() -> py::object {
        if (!m.attr("_engine").is_none()) return m.attr("_engine");
        py::object url = parsed_url(dsn());
        py::dict kw;
        kw["json_serializer"] = sp::cached_attr("ruko.db.serializer", "json_serializer");
        kw["connect_args"] = connect_args(url);
        py::object engine = sp::cached_attr("sqlalchemy", "create_engine")(url, **kw);
        sp::cached_attr("sqlalchemy.event", "listen")(engine, "connect", m.attr("on_connect"));
        sp::logger(kModule).attr("debug")("Opened the database %s", masked_dsn());
        m.attr("_engine") = engine;
        return engine;
    });
}

py::object get_session_factory() {
    py::module_ m = state();
    if (!m.attr("_Session").is_none()) return m.attr("_Session");
    py::object engine = get_engine();
    return locked([&]() -> py::object {
        if (m.attr("_Session").is_none()) {
            py::object maker = sp::cached_attr("sqlalchemy.orm", "sessionmaker")(py::arg("bind") = engine);
            m.attr("_Session") = sp::cached_attr("sqlalchemy.orm", "scoped_session")(maker);
        }
        return m.attr("_Session");
    });
}

py::object get_session() {
    py::module_ m = state();
    py::object registry = get_session_factory();
    if (py::bool_(m.attr("__migrated"))) return registry;
    return locked([&]() -> py::object {
        if (!py::bool_(m.attr("__migrated"))) {
            sp::import("ruko.db.migrate").attr("migrate")(m.attr("_engine"), registry);
            m.attr("__migrated") = true;
        }
        return registry;
    });
}

}  // namespace

std::string masked_dsn() {
    try {
        return parsed_url(dsn()).attr("render_as_string")(py::arg("hide_password") = true).cast<std::string>();
    } catch (py::error_already_set &e) {
        if (!e.matches(sp::cached_attr("sqlalchemy.exc", "ArgumentError"))) throw;
        return "(an address that cannot be read)";
    }
}

namespace {
// The calling thread's session when it has one, else none: a thread that never used the database
// holds nothing, and no session is made for it here.
py::object thread_session() {
    py::object registry = state().attr("_Session");
    if (registry.is_none() || !py::bool_(registry.attr("registry").attr("has")())) return py::none();
    return registry();
}
}  // namespace

void release() {
    py::object s = thread_session();
    if (!s.is_none() && py::bool_(s.attr("in_transaction")())) s.attr("commit")();
}

py::object releasing(const std::function<py::object()> &body) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        try {
            py::object s = thread_session();
            if (!s.is_none()) s.attr("rollback")();
        } catch (py::error_already_set &) {
            // The body's error is the one to report; a session that cannot roll back fails its next use.
        }
        throw;
    }
    release();
    return result;
}

namespace {
sp::FunctionSpec spec(const char *name, const char *doc, std::vector<sp::Param> params = {}) {
    return sp::FunctionSpec{name, kModule, name, doc ? doc : "", sp::signature(params)};
}
}  // namespace

void publish(py::module_ m) {
    m.attr("_LOCK") = sp::cached_attr("threading", "RLock")();
    py::object environ = sp::cached_attr("os", "environ");
    py::object configured = environ.attr("get")("RUKO_DSN", "");
    bool has_dsn = py::bool_(configured);  // an empty address counts as unset
    py::object data_dir = sp::import("platformdirs").attr("user_data_dir")(py::arg("appname") = kAppName,
                                                                         py::arg("appauthor") = kAppAuthor);
    if (!has_dsn && !py::bool_(sp::cached_attr("os.path", "exists")(data_dir)))
        sp::cached_attr("os", "makedirs")(data_dir, py::arg("exist_ok") = true);
    py::object db_path = sp::cached_attr("os.path", "join")(data_dir, "rukocore.db");
    m.attr("USER_DATA_DIR") = data_dir;
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = has_dsn ? configured : py::str("sqlite:///") + db_path;
    m.attr("_engine") = py::none();
    m.attr("_Session") = py::none();
    m.attr("__migrated") = false;

    sp::def(m, spec("get_dsn", "Get the datasource name"), [](const sp::Args &) { return py::str(dsn()); });
    sp::def(m, spec("get_engine", "The database engine of the process, made on first use."),
            [](const sp::Args &) { return get_engine(); });
    sp::def(m, spec("get_session_factory", "The thread-scoped session registry, made on first use."),
            [](const sp::Args &) { return get_session_factory(); });
    sp::def(m, spec("get_session", "Get a valid db session"), [](const sp::Args &) { return get_session(); });
    sp::def(m, spec("close_session", "Closes the calling thread's session."), [](const sp::Args &) {
        get_session().attr("close")();
        return py::none();
    });
    sp::def(m, spec("_generate_shortuuid", "Generates a short uuid string"),
            [](const sp::Args &) { return sp::cached_attr("shortuuid", "uuid")(); });
    sp::def(m, spec("on_connect", "Gives SQLite connections the SQL function shortuuid().",
                    {{"dbapi_connection"}, {"_connection_record"}}),
            [](const sp::Args &a) {
                if (is_sqlite(dsn()))
                    a["dbapi_connection"].attr("create_function")("shortuuid", 0,
                                                                   sp::cached_attr(kModule, "_generate_shortuuid"));
                return py::none();
            });
}
}  // namespace ruko::db::models::session
