#include "kernels/hash.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "kernels/pytext.h"

namespace ruko::kernels {

namespace {

// ---------------------------------------------------------------- MD5 (RFC 1321)

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One round step; the compiler unrolls the 64 steps of a block since every index is constant.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int I>
inline void md5_step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint32_t *m) {
    constexpr int g = I < 16 ? I : I < 32 ? (5 * I + 1) & 15 : I < 48 ? (3 * I + 5) & 15 : (7 * I) & 15;
    a = b + rotl(a + F(b, c, d) + kSine[I] + m[g], kShift[I]);
}

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int I>
inline void md5_four(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *m) {
    md5_step<F, I>(a, b, c, d, m);
    md5_step<F, I + 1>(d, a, b, c, m);
    md5_step<F, I + 2>(c, d, a, b, m);
    md5_step<F, I + 3>(b, c, d, a, m);
}

void md5_block(uint32_t state[4], const uint8_t *block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    md5_four<md5_f, 0>(a, b, c, d, m);
    md5_four<md5_f, 4>(a, b, c, d, m);
    md5_four<md5_f, 8>(a, b, c, d, m);
    md5_four<md5_f, 12>(a, b, c, d, m);
    md5_four<md5_g, 16>(a, b, c, d, m);
    md5_four<md5_g, 20>(a, b, c, d, m);
    md5_four<md5_g, 24>(a, b, c, d, m);
    md5_four<md5_g, 28>(a, b, c, d, m);
    md5_four<md5_h, 32>(a, b, c, d, m);
    md5_four<md5_h, 36>(a, b, c, d, m);
    md5_four<md5_h, 40>(a, b, c, d, m);
    md5_four<md5_h, 44>(a, b, c, d, m);
    md5_four<md5_i, 48>(a, b, c, d, m);
    md5_four<md5_i, 52>(a, b, c, d, m);
    md5_four<md5_i, 56>(a, b, c, d, m);
    md5_four<md5_i, 60>(a, b, c, d, m);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_state(const uint8_t *data, size_t size, uint32_t state[4]) {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    size_t full = size / 64;
    for (size_t i = 0; i < full; ++i) md5_block(state, data + 64 * i);
    uint8_t tail[128] = {};
    size_t rest = size - full * 64;
    if (rest) std::memcpy(tail, data + full * 64, rest);
    tail[rest] = 0x80;
    size_t tail_size = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_block(state, tail);
    if (tail_size == 128) md5_block(state, tail + 64);
}

// ---------------------------------------------------------------- row texts

void append_cell(std::string &row, const HashColumn &column, size_t i) {
    switch (column.kind) {
        case HashColumn::Kind::int64: append_int(row, static_cast<const int64_t *>(column.data)[i]); break;
        case HashColumn::Kind::uint64: append_uint(row, static_cast<const uint64_t *>(column.data)[i]); break;
        case HashColumn::Kind::float64: append_float(row, static_cast<const double *>(column.data)[i]); break;
        case HashColumn::Kind::boolean: append_bool(row, static_cast<const uint8_t *>(column.data)[i] != 0); break;
        case HashColumn::Kind::timestamp:
            append_timestamp(row, static_cast<const int64_t *>(column.data)[i], column.ticks_per_second);
            break;
        case HashColumn::Kind::text: row.append(column.texts[i]); break;
    }
}

uint128 hash_rows(const std::vector<HashColumn> &columns, size_t begin, size_t end) {
    uint128 sum = 0;
    std::string row;
    row.reserve(256);
    for (size_t i = begin; i < end; ++i) {
        row.clear();
        for (size_t c = 0; c < columns.size(); ++c) {
            if (c) row.push_back('|');
            append_cell(row, columns[c], i);
        }
        sum += md5_number(row.data(), row.size());
    }
    return sum;
}

}  // namespace

std::array<uint8_t, 16> md5(const void *data, size_t size) {
    uint32_t state[4];
    md5_state(static_cast<const uint8_t *>(data), size, state);
    std::array<uint8_t, 16> digest{};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<uint8_t>(state[i] >> (8 * b));
    return digest;
}

uint128 md5_number(const void *data, size_t size) {
    auto digest = md5(data, size);
    uint128 value = 0;
    for (uint8_t byte : digest) value = (value << 8) | byte;
    return value;
}

uint128 table_hash(const std::vector<HashColumn> &columns, size_t rows, unsigned threads) {
    // Small tables are not worth a thread start.
    unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(rows / 20000 + 1)));
    if (workers == 1) return hash_rows(columns, 0, rows);
    std::vector<uint128> sums(workers, 0);
    std::vector<std::thread> pool;
    size_t step = (rows + workers - 1) / workers;
    for (unsigned w = 0; w < workers; ++w) {
        size_t begin = std::min(rows, w * step), end = std::min(rows, begin + step);
        pool.emplace_back([&, w, begin, end] { sums[w] = hash_rows(columns, begin, end); });
    }
    for (auto &t : pool) t.join();
    uint128 total = 0;
    for (uint128 s : sums) total += s;  // wraps modulo 2^128, as the reduction asks
    return total;
}

bool timestamps_in_range(const int64_t *values, size_t rows, int64_t ticks_per_second) {
    // 0001-01-01 and 9999-12-31 23:59:59 in seconds since the epoch.
    constexpr int64_t kMinSeconds = -62135596800LL, kMaxSeconds = 253402300799LL;
    for (size_t i = 0; i < rows; ++i) {
        int64_t v = values[i];
        if (v == INT64_MIN) continue;
        int64_t seconds = v / ticks_per_second - (v % ticks_per_second < 0 ? 1 : 0);
        if (seconds < kMinSeconds || seconds > kMaxSeconds) return false;
    }
    return true;
}

}  // namespace ruko::kernels
