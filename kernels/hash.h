// Content hashes of tables: the MD5 digest (RFC 1321) of each row's text, read as a 128-bit
// number, summed over the rows modulo 2^128. The row text is the row's cell texts joined by
// "|"; the cells come from per-column views, so a table is hashed column by column without
// building any per-row object.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruko::kernels {

using uint128 = unsigned __int128;

std::array<uint8_t, 16> md5(const void *data, size_t size);
// The digest read as one number, first byte most significant.
uint128 md5_number(const void *data, size_t size);

// One column of a table as the hash reads it: numbers are formatted as the interpreter's str
// of the plain value; text cells are given ready-made.
struct HashColumn {
    enum class Kind { int64, uint64, float64, boolean, timestamp, text };
    Kind kind = Kind::text;
    const void *data = nullptr;      // int64_t / uint64_t / double / uint8_t / int64_t (timestamp)
    int64_t ticks_per_second = 1;    // timestamp only
    const std::string_view *texts = nullptr;  // text only: one entry per row
    // A nullable column's mask (1 where the cell is missing, any kind), whose missing cells read
    // as `missing_text`; the other cells are read from `data` as usual.
    const uint8_t *missing = nullptr;
    std::string_view missing_text;
};

// The sum of the row hashes of `rows` rows, modulo 2^128, computed on up to `threads` threads.
// Timestamp cells must lie in years 1..9999 (the caller checks with timestamps_in_range).
uint128 table_hash(const std::vector<HashColumn> &columns, size_t rows, unsigned threads);

// True when every value (NaT aside) of a timestamp column formats natively.
bool timestamps_in_range(const int64_t *values, size_t rows, int64_t ticks_per_second);

}  // namespace ruko::kernels
