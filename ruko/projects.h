// ruko.projects: the user's projects, merged from the local database and the dashboard.
#pragma once
#include "ruko/support/support.h"

namespace ruko::projects {
void publish(py::module_ m);
}
