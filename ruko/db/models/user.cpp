#include "ruko/db/models/user.h"

namespace ruko::db::models::user {
namespace sp = ruko::support;
using base::Default;

namespace {
constexpr const char *kDefaultUser = "demo";
// scrypt cost parameters of new password hashes; they travel in the stored text.
constexpr int kCostN = 16384, kBlockR = 8, kParallelP = 1;

py::object hexlify(py::handle bytes) { return bytes.attr("hex")(); }

py::bytes scrypt(py::handle password, py::handle salt, long n, long r, long p) {
    py::object encoded = password.attr("encode")("utf-8");
    return sp::cached_attr("hashlib", "scrypt")(encoded, py::arg("salt") = salt, py::arg("n") = n, py::arg("r") = r,
                                                py::arg("p") = p, py::arg("maxmem") = 64 * 1024 * 1024,
                                                py::arg("dklen") = 32);
}

// A stored hash: "scrypt:N:r:p$salt$hash" (hexadecimal salt and hash).
py::object parse_hash(py::handle text) {
    return sp::cached_attr("re", "fullmatch")(R"(scrypt:(\d+):(\d+):(\d+)\$([0-9a-f]{32})\$([0-9a-f]{64}))", text);
}

// A password is never stored in clear: a text becomes its salted scrypt hash.
py::object hash_password(py::object value) {
    if (value.is_none()) return value;
    if (!py::isinstance<py::str>(value)) sp::raise_type_error("password must be a str, not " + sp::type_name(value));
    if (!parse_hash(value).is_none()) return value;  // already a hash of this form
    py::object salt = sp::cached_attr("os", "urandom")(16);
    py::object digest = scrypt(value, salt, kCostN, kBlockR, kParallelP);
    return py::str("scrypt:{}:{}:{}${}${}").format(kCostN, kBlockR, kParallelP, hexlify(salt), hexlify(digest));
}

bool check_password(py::handle stored, py::handle candidate) {
    if (stored.is_none() || !py::isinstance<py::str>(candidate)) return false;
    py::object match = parse_hash(stored);
    if (match.is_none()) return false;
    auto group = [&](int i) { return match.attr("group")(i); };
    long n = sp::cast<long>(sp::builtin("int")(group(1)), "N");
    long r = sp::cast<long>(sp::builtin("int")(group(2)), "r");
    long p = sp::cast<long>(sp::builtin("int")(group(3)), "p");
    py::object salt = sp::builtin("bytes").attr("fromhex")(group(4));
    py::object digest = scrypt(candidate, salt, n, r, p);
    return py::bool_(sp::cached_attr("hmac", "compare_digest")(hexlify(digest), group(5)));
}

py::object session_registry() { return sp::cached_attr("ruko.db.models.session", "get_session")(); }

py::object get_current_user(const sp::Args &a) {
    py::object cls = a["cls"], session = a["session"];
    py::dict filters;
    filters["username"] = kDefaultUser;
    // Threads and processes that look for the default user together find or create one row.
    return base::rolling_back(session, [&]() -> py::object {
        return base::find_or_make(session, cls, filters, [&] {
            py::object created = cls(**filters);
            session.attr("add")(created);
            session.attr("commit")();
            return created;
        });
    });
}
}  // namespace

void publish(py::module_ m) {
    sp::ClassBuilder c(m.attr("__name__").cast<std::string>(), "User");
    c.method("__json__", {}, [](const sp::Args &) {
        py::list fields;
        for (const char *name : {"id", "username", "full_name", "is_active", "roles"}) fields.append(name);
        return fields;
    });
    c.class_method("get_current_user", {{"session"}}, get_current_user, "Default user is 'demo'");
    c.property("rolenames", [](py::object self) -> py::object {
        py::object roles = self.attr("roles");
        if (!py::isinstance<py::str>(roles)) return py::list();
        return roles.attr("split")(",");
    });
    c.class_method("lookup", {{"username"}}, [](const sp::Args &a) {
        py::object query = session_registry().attr("query")(a["cls"]).attr("filter_by")(py::arg("username") = a["username"]);
        return base::first_by_key(query, a["cls"]);
    });
    c.class_method("identify", {{"user_id"}}, [](const sp::Args &a) {
        return session_registry().attr("get")(a["cls"], a["user_id"]);
    });
    c.property("identity", [](py::object self) { return self.attr("id"); });
    c.method("check_password", {{"password"}}, [](const sp::Args &a) {
        return py::bool_(check_password(a["self"].attr("password"), a["password"]));
    }, "Whether `password` matches the stored salted hash.");
    c.method("__repr__", {}, [](const sp::Args &a) {
        py::object self = a["self"];
        return py::str("<User [{}] {} \"{}\">").format(self.attr("id"), self.attr("username"), self.attr("full_name"));
    });
    py::object user = base::declare(
        m, {"User", "users",
            {
                {.name = "id", .type = "Integer", .primary_key = true, .index = true},
                {.name = "username", .type = "String"},
                {.name = "password", .type = "String", .nullable = true},
                {.name = "full_name", .type = "String"},
                {.name = "is_active", .type = "Boolean", .default_value = Default::true_, .server_default = "true"},
                {.name = "roles", .type = "String"},
                {.name = "created", .type = "TIMESTAMP", .default_value = Default::utc_now},
                {.name = "modified", .type = "TIMESTAMP", .updated_at = true},
            }},
        c.ns);
    base::on_set(user, "password", hash_password);
}
}  // namespace ruko::db::models::user
