// The interpreter's text forms of plain values, written natively: `str` of an int, a float
// (shortest round-trip digits, Python's choice between fixed and exponent notation), a bool,
// and of a pandas Timestamp. Content hashes depend on these texts byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// str() of a rows x columns float64 array (C order) under numpy's default print options, where
// numpy writes it positionally: each value rounded to 8 decimals without trailing zeros, the
// values padded to one width, rows wrapped at 75 characters. Returns false (appending nothing)
// for an empty table, more than 1000 values, an infinity, or non-zero magnitudes outside
// [1e-4, 2^23) or more than 1000 times apart (numpy's exponent notation starts at some of them).
bool append_numpy_table(std::string &out, const double *values, size_t rows, size_t columns);

}  // namespace ruko::kernels
