#include "ruko/support/name_lists.h"

namespace ruko::support {

void refuse_text_as_names(py::handle names, const char *param) {
    if (!py::isinstance<py::str>(names)) return;
    py::list one;
    one.append(names);
    raise_type_error(std::string(param) + " takes a list of column names, not a str: write " + param + "=" +
                     py::repr(one).cast<std::string>() + " for the one column " + py::repr(names).cast<std::string>() +
                     ".");
}

void refuse_texts_as_names(const Args &a, std::initializer_list<const char *> params) {
    for (const char *param : params) refuse_text_as_names(a[param], param);
}

}  // namespace ruko::support
