/*
 * Gathers four names from two submodules into one module: `publish` imports the submodule beside
 * each name, copies the attribute over unchanged and passes the collected names to `set_all`, so a
 * new export needs only a table entry.
 */
#include "ruko/ruko_dataissues.h"

namespace ruko::ruko_dataissues {
namespace sp = ruko::support;

void publish(py::module_ m) {
    const std::pair<const char *, const char *> names[] = {{"DataIssue", "data_issues"},
                                                           {"DataIssueBuilder", "data_issues"},
                                                           {"get_data_issues", "core"},
                                                           {"get_abstractdataset_issues", "core"}};
    std::vector<std::string> all;
    for (const auto &[name, module] : names) {
        m.attr(name) = sp::import((std::string("ruko.ruko_dataissues.") + module).c_str()).attr(name);
        all.emplace_back(name);
    }
    sp::set_all(m, all);
    m.attr("__version__") = "0.0.1";
}
}  // namespace ruko::ruko_dataissues
