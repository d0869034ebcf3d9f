// ruko.db.models.base: the declarative base of every record, and the one helper that turns a
// C++ table of columns and relations into a real SQLAlchemy declarative class at import.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::models::base {
namespace sp = ruko::support;

// What the record layer fills in when a row is written without a value.
enum class Default { none, short_id, utc_now, local_now, false_, true_, zero, zero_float };

struct Column {
    std::string name;
    // A type of sqlalchemy ("String", "Integer", "Float", "Boolean", "TIMESTAMP", "DateTime",
    // "JSON") or "Enum" over `enum_class`, or "KeyText" (text that holds an integer key).
    std::string type;
    bool primary_key = false;
    bool index = false;
    bool autoincrement = false;
    std::optional<bool> nullable = std::nullopt;  // nullopt: SQLAlchemy's default
    std::string foreign_key = "";                 // "table.column"
    // PostgreSQL refuses some declared keys (a text column naming an integer one, a column naming
    // a non-unique one); those are kept for the mapper and left out of the DDL there.
    bool foreign_key_ddl_everywhere = true;
    Default default_value = Default::none;
    bool updated_at = false;  // set to the current UTC time at every update
    std::string server_default = "";
    py::object enum_class = py::none();
};

struct Relation {
    std::string name;
    std::string target;                    // class name, resolved in Base's registry
    std::vector<std::string> foreign_keys = {};  // columns of this class
    std::string backref = "";
    std::string back_populates = "";
    std::string order_by = "";
    std::optional<bool> uselist = std::nullopt;
    std::vector<std::string> remote_side = {};   // columns of this class (self-reference)
};

struct Record {
    std::string class_name;
    std::string table;
    std::vector<Column> columns;
    std::vector<Relation> relations = {};
    const char *doc = nullptr;
};

// The declarative base (published by ruko.db.models.base).
py::object base();
// Declares `record` on Base as `module.<class_name>`; `ns` holds its methods and constants.
py::object declare(py::module_ module, const Record &record, py::dict ns = py::dict());
// Every value assigned to `cls.attribute` (also through the constructor) is stored as
// `transform(value)`.
void on_set(py::object cls, const char *attribute, std::function<py::object(py::object)> transform);
// Runs `body` on `session`; when it fails and leaves the session's transaction failed (a failed
// flush or commit), the session is rolled back before the error passes on, so the thread's
// session stays usable.
py::object rolling_back(py::handle session, const std::function<py::object()> &body);
// The row of `query` (over `record`) with the lowest primary key, or none: where duplicate rows
// already exist, every look-up settles on the same one.
py::object first_by_key(py::handle query, py::handle record);
// Makes the session's transaction the only one inserting into `record`'s table (the "insert lock")
// until it ends, across threads and processes. Whoever takes it commits or rolls back soon.
void lock_for_insert(py::handle session, py::handle record);
// The row of `record` whose columns equal `filters`, else what `create` makes. The look-up is
// repeated under the table's insert lock before creating, so concurrent threads and processes
// find the row another one made instead of making a second. The lock lasts until the session's
// transaction ends: whoever gets a new row commits (or rolls back) soon.
py::object find_or_make(py::handle session, py::handle record, py::dict filters, const std::function<py::object()> &create);
// The current UTC date and time without zone, and the local one.
py::object utc_now();
py::object local_now();

void publish(py::module_ m);
}  // namespace ruko::db::models::base
