#include "ruko/db/migrate.h"

#include <cerrno>
#if __has_include(<sys/file.h>)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#define RUKO_HAS_FLOCK 1
#endif

#include "ruko/db/models.h"
#include "ruko/support/values.h"

namespace ruko::db::migrate {
namespace sp = ruko::support;

namespace {
constexpr const char *kModule = "ruko.db.migrate";
constexpr const char *kWebApiModule = "ruko_web_api";

using db::models::record;
py::object migrations_folder() {
    return sp::cached_attr("ruko.utils", "_get_sample_data_path")("db/migrations");
}
bool is_web_api() { return sp::import("sys").attr("modules").contains(kWebApiModule); }

// A version-1 UUID whose node is 48 random bits with the multicast bit set, so the id never
// carries the machine's network address.
py::object new_installation_id() {
    py::object bits = sp::cached_attr("secrets", "randbits")(48);
    py::object node = bits | py::int_(1LL << 40);
    return py::str(sp::cached_attr("uuid", "uuid1")(py::arg("node") = node));
}

py::object get_available_migrations(py::object migration_path) {
    py::object descriptor = sp::cached_attr(kModule, "Migration");
    py::object digits = sp::cached_attr("re", "compile")(R"(\d+)");
    py::list found;
    py::object folder = sp::cached_attr("pathlib", "Path")(migration_path);
    if (!py::bool_(folder.attr("is_dir")())) return found;
    for (py::handle entry : folder.attr("glob")("*.sql")) {
        if (!py::bool_(entry.attr("is_file")())) continue;
        std::string name = entry.attr("name").cast<std::string>();
        py::object first = digits.attr("search")(name);
        if (first.is_none()) continue;  // every script carries its number; others are not scripts
        bool webapi = name.ends_with(".webapi.sql");
        found.append(descriptor(name, sp::builtin("int")(first.attr("group")(0)), webapi));
    }
    py::object key = py::cpp_function([](py::handle m) { return py::make_tuple(m.attr("version"), m.attr("webapi")); });
    found.attr("sort")(py::arg("key") = key);
    return found;
}

// The number of the older single-number bookkeeping, or None.
py::object old_schema_version(py::handle session) {
    py::object row = session.attr("query")(record("SchemaVersion")).attr("first")();
    return row.is_none() ? row : py::object(row.attr("version"));
}

py::set get_applied_migrations(py::handle session, py::handle all_migrations, bool is_web) {
    py::set applied;
    py::object version = old_schema_version(session);
    if (!version.is_none()) {
        for (py::handle m : all_migrations) {
            if (py::bool_(m.attr("webapi")) && !is_web) continue;
            std::string name = m.attr("name").cast<std::string>();
            py::object number = m.attr("version");
            if (name.starts_with("version") && number <= version) applied.add(m.attr("name"));
        }
    }
    py::object migration = record("Migration");
    for (py::handle row : session.attr("query")(migration.attr("name")).attr("all")()) applied.add(row[py::int_(0)]);
    return applied;
}

void execute_sql_file(py::handle session, py::handle filename) {
    py::object folder = migrations_folder();
    bool listed = false;
    for (py::handle m : get_available_migrations(folder))
        if (py::object(m.attr("name")).equal(py::reinterpret_borrow<py::object>(filename))) listed = true;
    // Only the package's own scripts run: a name never leads anywhere else.
    if (!listed) sp::raise_value_error("not a migration script of the package: " + py::repr(filename).cast<std::string>());
    py::object text = sp::cached_attr("sqlalchemy", "text");
    sp::with_open(folder / filename, "r", [&](py::object file) {
        py::str whole = file.attr("read")();
        for (py::handle piece : whole.attr("split")(";")) {
            if (!py::bool_(piece.attr("strip")())) continue;
            session.attr("execute")(text(piece));
        }
        return py::none();
    });
}

void apply_migrations_in_folder(py::handle session, py::object migration_path) {
    py::list migrations = get_available_migrations(migration_path);
    bool web = is_web_api();
    py::set applied = get_applied_migrations(session, migrations, web);
    // A database that carries the older schema number is never new: scripts above it run.
    bool is_new_install = applied.empty() && old_schema_version(session).is_none();
    py::object log = sp::logger(kModule);
    py::object migration = record("Migration");
    for (py::handle m : migrations) {
        if (py::bool_(m.attr("webapi")) && !web) continue;
        py::object name = m.attr("name");
        if (applied.contains(name)) continue;
        if (!is_new_install) {
            if (web) log.attr("info")("Applying %s", name);
            execute_sql_file(session, name);
        }
        session.attr("add")(migration(py::arg("name") = name));
        session.attr("commit")();
    }
}

// Held while a process creates and migrates the database, so processes that open a new database
// together create its tables and record its scripts once. PostgreSQL: a session-level advisory
// lock on a connection of its own. SQLite: an exclusive lock on a file beside the database file
// (none for an in-memory database, or where that file cannot be opened; SQLite then reports its
// own error). Other backends take none.
class SetupLock {
public:
    explicit SetupLock(py::handle engine) {
        py::object url = engine.attr("url");
        std::string backend = url.attr("get_backend_name")().cast<std::string>();
        if (backend == "postgresql") {
            connection_ = engine.attr("connect")();
            connection_.attr("execute")(text("SELECT pg_advisory_lock(:space, 0)"), keys());
            connection_.attr("commit")();
        } else if (backend == "sqlite") {
            py::object database = url.attr("database");
            if (database.is_none()) return;
            std::string path = database.cast<std::string>();
            if (path.empty() || path == ":memory:" || py::str(url.attr("query").attr("get")("mode")).cast<std::string>() == "memory")
                return;
#ifdef RUKO_HAS_FLOCK
            file_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (file_ >= 0) lock_file();
#endif
        }
    }
    ~SetupLock() {
#ifdef RUKO_HAS_FLOCK
        if (file_ >= 0) ::close(file_);  // closing releases the lock
#endif
        if (connection_.is_none()) return;
        try {
            connection_.attr("execute")(text("SELECT pg_advisory_unlock(:space, 0)"), keys());
            connection_.attr("commit")();
            connection_.attr("close")();
        } catch (py::error_already_set &) {
            // A connection that cannot unlock is dropped: the server releases the lock as it closes.
            try {
                connection_.attr("invalidate")();
            } catch (py::error_already_set &) {
            }
        }
    }
    SetupLock(const SetupLock &) = delete;
    SetupLock &operator=(const SetupLock &) = delete;

private:
    static py::object text(const char *sql) { return sp::cached_attr("sqlalchemy", "text")(sql); }
    static py::dict keys() {
        py::dict k;
        k["space"] = kSetupLockSpace;
        return k;
    }
#ifdef RUKO_HAS_FLOCK
    void close_file() {
        ::close(file_);
        file_ = -1;
    }
    void lock_file() {
        while (true) {
            int result, error;
            {
                py::gil_scoped_release released;
                result = ::flock(file_, LOCK_EX);
                error = errno;
            }
            if (result == 0) return;
            // Interrupted by a signal: Python's handlers run, and Ctrl-C ends the wait.
            if (error == EINTR) {
                try {
                    sp::check_signals();
                    continue;
                } catch (...) {
                    close_file();
                    throw;
                }
            }
            close_file();
            return;  // a file system without locks: go on unlocked
        }
    }
#endif

    // PostgreSQL advisory-lock key space of the set-up lock (next to the insert locks' one).
    static constexpr long long kSetupLockSpace = 0x72756b70;
    int file_ = -1;
    py::object connection_ = py::none();
};

// Names in the "migration" table that no script of this build has: the database was made or
// upgraded by a newer version of the package.
void warn_about_unknown_migrations(py::handle session, py::handle engine) {
    py::set known;
    for (py::handle m : get_available_migrations(migrations_folder())) known.add(m.attr("name"));
    py::list unknown;
    for (py::handle row : session.attr("query")(record("Migration").attr("name")).attr("all")())
        if (!known.contains(row[py::int_(0)])) unknown.append(row[py::int_(0)]);
    if (unknown.empty()) return;
    unknown.attr("sort")();
    sp::logger(kModule).attr("warning")(
        "The database %s has migrations that this version of ruko does not know (%s): it was made or upgraded "
        "by a newer version.",
        engine.attr("url").attr("render_as_string")(py::arg("hide_password") = true), py::str(", ").attr("join")(unknown));
}

void migrate(py::object engine, py::object session_class) {
    SetupLock lock(engine);
    record("Base").attr("metadata").attr("create_all")(py::arg("bind") = engine);
    py::object session = session_class();
    try {
        py::object config = record("Config");
        if (config.attr("get")(session, config.attr("UUID")).is_none())
            config.attr("set")(session, config.attr("UUID"), new_installation_id());
        apply_migrations_in_folder(session, migrations_folder());
        warn_about_unknown_migrations(session, engine);
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
}

sp::FunctionSpec spec(const char *name, const char *doc, std::vector<sp::Param> params) {
    return sp::FunctionSpec{name, kModule, name, doc, sp::signature(params)};
}
}  // namespace

void publish(py::module_ m) {
    py::object text = sp::builtin("str");
    sp::RecordSpec descriptor;
    descriptor.name = "Migration";
    descriptor.fields = {{"name", text}, {"version", sp::builtin("int")}, {"webapi", sp::builtin("bool")}};
    descriptor.frozen = true;
    sp::make_record(m, descriptor);

    sp::def(m, spec("migrate", "Connect to the db and ensure the tables are current", {{"engine"}, {"SessionClass"}}),
            [](const sp::Args &a) {
                migrate(a["engine"], a["SessionClass"]);
                return py::none();
            });
    sp::def(m, spec("apply_migrations_in_folder", "Apply all migrations missing from folder", {{"session"}, {"migration_path"}}),
            [](const sp::Args &a) {
                apply_migrations_in_folder(a["session"], a["migration_path"]);
                return py::none();
            });
    sp::def(m, spec("get_available_migrations", "Find a list of migration files ordered by (version, webapi)", {{"migration_path"}}),
            [](const sp::Args &a) { return get_available_migrations(a["migration_path"]); });
    sp::def(m, spec("get_applied_migrations", "Which migrations have been applied already?",
                    {{"session"}, {"all_migrations"}, {"is_web"}}),
            [](const sp::Args &a) -> py::object {
                return get_applied_migrations(a["session"], a["all_migrations"], py::bool_(a["is_web"]));
            });
    sp::def(m, spec("execute_sql_file", "Execute a SQL file from the db/migrations folder", {{"session"}, {"filename"}}),
            [](const sp::Args &a) {
                execute_sql_file(a["session"], a["filename"]);
                return py::none();
            });
}
}  // namespace ruko::db::migrate
