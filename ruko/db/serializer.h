// ruko.db.serializer: the JSON text of every value written to a JSON column, and the masking of
// secrets in values that are stored.
#pragma once
#include "ruko/support/support.h"

namespace ruko::db::serializer {
// A copy of `value` in which values under secret-like keys are "***" and passwords inside URLs
// are masked, at any depth of maps, lists and tuples.
py::object mask_secrets(py::handle value);
// `text` with the password of every URL in it replaced by "***".
std::string mask_url_passwords(const std::string &text);

void publish(py::module_ m);
}  // namespace ruko::db::serializer
