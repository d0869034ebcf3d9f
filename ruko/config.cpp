#include "ruko/config.h"

namespace ruko::config {
void publish(py::module_ m) { (void)m; }
}  // namespace ruko::config
