// ruko.datasets.utils: conditional probability tables, table content hashes, histogram bin
// labels, the bounded least-recently-used cache and a JSON encoder for timestamps.
#pragma once
#include "ruko/support/support.h"

namespace ruko::datasets::utils {
void publish(py::module_ m);

// The table hash of a data frame (sum of the rows' MD5 numbers modulo 2^128) as a Python int.
py::int_ hash_pandas_df(py::handle frame);
// A hash as checksum text: lower-case hexadecimal, no prefix, no leading zeros ("0" for 0).
std::string checksum_text(py::handle hash);
// The text of a histogram bin (left, right]: the rounded midpoint for bins of whole numbers, else
// the left edge rounded to 2 decimals, printed by Python.
py::str interval_label(double left, double right, bool use_int_bins);
// A new `Cache` holding at most `maxlen` entries.
py::object make_cache(py::ssize_t maxlen = 32);
}  // namespace ruko::datasets::utils
