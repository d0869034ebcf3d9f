/*
 * Re-exports the record classes and enumerations of ruko.dataprofile.dataprofile on the package
 * module and lists them as its public names.
 */
#include "ruko/dataprofile.h"

namespace ruko::dataprofile {
namespace sp = ruko::support;

void publish(py::module_ m) {
    py::module_ records = sp::import("ruko.dataprofile.dataprofile");
    const std::vector<std::string> names{"FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"};
    for (const auto &name : names) m.attr(name.c_str()) = records.attr(name.c_str());
    sp::set_all(m, names);
}
}  // namespace ruko::dataprofile
