// ruko.saas.fetch: posts the session's token (and further entries) to a dashboard path and
// hands back one entry of the JSON reply, or the caller's default.
#include "ruko/saas/fetch.h"

#include "ruko/saas.h"

namespace ruko::saas::fetch {
namespace sp = ruko::support;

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
                // An expired time-out fails like a refused connection: the error reaches the caller.
                py::object reply = saas::post_json(address, body);
                if (!py::int_(200).equal(reply.attr("status_code"))) return a["default"];
                py::object answer = reply.attr("json")();
                if (py::isinstance<py::dict>(answer) && answer.contains(a["key"])) return answer[a["key"]];
                return a["default"];
            });
}

}  // namespace ruko::saas::fetch
