// ruko.saas.fetch: one entry of a dashboard list reply.
#pragma once
#include "ruko/support/support.h"

namespace ruko::saas::fetch {
void publish(py::module_ m);

// The list that fetch_item handed back for the dashboard path `url` under `key`, checked: a list
// of objects, none holding null under `non_null` when that is given. Another shape fails the
// listing as a reply that is not JSON does, naming the dashboard and what is wrong.
py::list checked_list(py::handle listed, const char *url, const char *key, const char *non_null = nullptr);
}
