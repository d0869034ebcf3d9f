// Parameters that take a list of column names: one text given there would be read letter by
// letter (iterated, or searched with `in`), so it is refused before anything is built or stored.
#pragma once
#include <initializer_list>

#include "ruko/support/support.h"

namespace ruko::support {

// TypeError naming `param` and showing the list form when `names` is a str.
void refuse_text_as_names(py::handle names, const char *param);
// The same for each of the call's parameters `params`, in that order.
void refuse_texts_as_names(const Args &a, std::initializer_list<const char *> params);

}  // namespace ruko::support
