// The interpreter's text forms of plain values, written natively: `str` of an int, a float
// (shortest round-trip digits, Python's choice between fixed and exponent notation), a bool,
// and of a pandas Timestamp. Content hashes depend on these texts byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace ruko::kernels {

// Each writer appends to `out` and returns false only where noted.
void append_int(std::string &out, int64_t value);
void append_uint(std::string &out, uint64_t value);
// repr(float): "2.5", "7.0", "1e-05", "1e+16", "-0.0", "nan", "inf", "-inf".
void append_float(std::string &out, double value);
void append_bool(std::string &out, bool value);

// str(pandas.Timestamp) of a naive datetime64 value counted in `ticks_per_second` units since
// the epoch: "2021-03-04 00:00:00", with ".ffffff" or ".fffffffff" when the fraction is not
// zero; INT64_MIN (NaT) gives "NaT". Returns false (appending nothing) for a year outside
// 1..9999, whose text the caller must take from the interpreter.
bool append_timestamp(std::string &out, int64_t value, int64_t ticks_per_second);

}  // namespace ruko::kernels
