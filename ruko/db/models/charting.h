// ruko.db.models.charting: chart summary and feature profile records.
#pragma once
#include "ruko/db/models/base.h"

namespace ruko::db::models::charting {
void publish(py::module_ m);
}
