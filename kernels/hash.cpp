/*
 * Computes a table hash that does not depend on row order: each row becomes a text, the text's MD5
 * digest is read as a 128-bit number, and the numbers are added modulo 2^128. table_hash splits
 * the rows among threads, and hash_rows takes each range eight rows at a time through md5_eight
 * and finishes the remainder through md5_number. The two MD5 routes have to agree bit for bit, or
 * the result would change with how rows fall into batches. Addition lets partial sums combine in
 * any order, while duplicate rows still count separately. timestamps_in_range stands apart as a
 * check on raw timestamp values.
 */
#include "kernels/hash.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "kernels/lane_clones.h"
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
// Each round repeats its own four rotation amounts, in step with the four register roles of
// md5_four.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Needs c between 1 and 31, because a shift by 32 is undefined for a 32-bit value; the amounts in
// kShift run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Assembling the word from bytes gives the same result on any host byte order and needs no
// alignment of p.
inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A bitwise choice: where a bit of x is 1 the two XORs cancel z and leave y, where it is 0 only z
// remains. md5_g is the same trick with z choosing between x and y.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One round step; the compiler unrolls the 64 steps of a block since every index is constant.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int I>
inline void md5_step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint32_t *m) {
    // The message word this step reads. Each round walks all 16 words in a different order: step
    // 16 gives 81 & 15 = 1, step 17 gives 86 & 15 = 6, step 32 gives 101 & 15 = 5.
    constexpr int g = I < 16 ? I : I < 32 ? (5 * I + 1) & 15 : I < 48 ? (3 * I + 5) & 15 : (7 * I) & 15;
    a = b + rotl(a + F(b, c, d) + kSine[I] + m[g], kShift[I]);
}

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int I>
inline void md5_four(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *m) {
    // The registers change roles through the argument order instead of being moved, and after four
    // steps each is back in its first role. That is why md5_block can pass a, b, c, d unchanged
    // every time.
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
    // The block's result is added to the state it started from, so blocks must be processed in
    // message order.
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
    // Zero-filled, so the padding between the 0x80 marker and the length is already in place. Two
    // blocks are the most the end of a message can need.
    uint8_t tail[128] = {};
    size_t rest = size - full * 64;
    // Skipping the copy when nothing is left also keeps an empty message with a null pointer away
    // from memcpy.
    if (rest) std::memcpy(tail, data + full * 64, rest);
    tail[rest] = 0x80;
    // The marker and the 8 length bytes must fit behind the rest: 55 + 1 + 8 = 64 fills one block
    // exactly, while a rest of 56 needs a second.
    size_t tail_size = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    // The length in bits goes into the last 8 bytes, lowest byte first.
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_block(state, tail);
    if (tail_size == 128) md5_block(state, tail + 64);
}

// ---------------------------------------------------------------- MD5 of eight messages at once

// Eight messages hashed side by side, one per 32-bit lane of a vector: the rounds are the same
// for every message, so one vector instruction does the work of eight. Built for AVX2 where the
// processor has it, else from the baseline vector instructions.

constexpr size_t kLanes = 8;
typedef uint32_t Lanes __attribute__((vector_size(4 * kLanes)));
// The helpers below are inlined into this file's functions, so no vector crosses a call ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

struct LaneF { static inline Lanes f(Lanes x, Lanes y, Lanes z) { return z ^ (x & (y ^ z)); } };
struct LaneG { static inline Lanes f(Lanes x, Lanes y, Lanes z) { return y ^ (z & (x ^ y)); } };
struct LaneH { static inline Lanes f(Lanes x, Lanes y, Lanes z) { return x ^ y ^ z; } };
struct LaneI { static inline Lanes f(Lanes x, Lanes y, Lanes z) { return y ^ (x | ~z); } };

// The round function comes in as a type with a static f, the lane counterpart of md5_step's
// function parameter. The word order and rotations must stay identical to md5_step, or batched
// rows would hash differently from single ones.
template <typename R, int I>
inline __attribute__((always_inline)) void lane_step(Lanes &a, Lanes b, Lanes c, Lanes d, const Lanes *m) {
    constexpr int g = I < 16 ? I : I < 32 ? (5 * I + 1) & 15 : I < 48 ? (3 * I + 5) & 15 : (7 * I) & 15;
    // Adding the scalar constant applies it to all eight lanes at once.
    Lanes t = a + R::f(b, c, d) + kSine[I] + m[g];
    a = b + ((t << kShift[I]) | (t >> (32 - kShift[I])));
}

template <typename R, int I>
inline __attribute__((always_inline)) void lane_four(Lanes &a, Lanes &b, Lanes &c, Lanes &d, const Lanes *m) {
    lane_step<R, I>(a, b, c, d, m);
    lane_step<R, I + 1>(d, a, b, c, m);
    lane_step<R, I + 2>(c, d, a, b, m);
    lane_step<R, I + 3>(b, c, d, a, m);
}

// The digests of eight padded messages (`blocks[l]` whole 64-byte blocks at `data[l]`) as
// numbers, first digest byte most significant.
RUKO_LANE_CLONES void md5_eight(const uint8_t *const data[kLanes], const size_t blocks[kLanes], uint128 out[kLanes]) {
    Lanes s0 = Lanes{} + 0x67452301u, s1 = Lanes{} + 0xefcdab89u, s2 = Lanes{} + 0x98badcfeu, s3 = Lanes{} + 0x10325476u;
    // The loop runs for the longest message; shorter ones idle through the remaining blocks under
    // the mask. With block counts 1 and 3, the first lane stops changing after block 0.
    size_t most = 0;
    for (size_t l = 0; l < kLanes; ++l) most = std::max(most, blocks[l]);
    for (size_t b = 0; b < most; ++b) {
        uint32_t words[16][kLanes];
        uint32_t active[kLanes];
        for (size_t l = 0; l < kLanes; ++l) {
            bool live = b < blocks[l];
            active[l] = live ? ~0u : 0u;
            // A finished lane is fed zeros instead of reading past the end of its buffer. The
            // layout is transposed: words[j] holds word j of all eight messages, so the copy below
            // turns each row into one vector.
            for (int j = 0; j < 16; ++j) words[j][l] = live ? load_le32(data[l] + 64 * b + 4 * j) : 0u;
        }
        Lanes m[16], mask;
        std::memcpy(m, words, sizeof m);
        std::memcpy(&mask, active, sizeof mask);
        Lanes a = s0, bb = s1, c = s2, d = s3;
        lane_four<LaneF, 0>(a, bb, c, d, m);
        lane_four<LaneF, 4>(a, bb, c, d, m);
        lane_four<LaneF, 8>(a, bb, c, d, m);
        lane_four<LaneF, 12>(a, bb, c, d, m);
        lane_four<LaneG, 16>(a, bb, c, d, m);
        lane_four<LaneG, 20>(a, bb, c, d, m);
        lane_four<LaneG, 24>(a, bb, c, d, m);
        lane_four<LaneG, 28>(a, bb, c, d, m);
        lane_four<LaneH, 32>(a, bb, c, d, m);
        lane_four<LaneH, 36>(a, bb, c, d, m);
        lane_four<LaneH, 40>(a, bb, c, d, m);
        lane_four<LaneH, 44>(a, bb, c, d, m);
        lane_four<LaneI, 48>(a, bb, c, d, m);
        lane_four<LaneI, 52>(a, bb, c, d, m);
        lane_four<LaneI, 56>(a, bb, c, d, m);
        lane_four<LaneI, 60>(a, bb, c, d, m);
        // A message already finished keeps its state.
        s0 += a & mask;
        s1 += bb & mask;
        s2 += c & mask;
        s3 += d & mask;
    }
    for (size_t l = 0; l < kLanes; ++l) {
        uint32_t state[4] = {s0[l], s1[l], s2[l], s3[l]};
        uint128 value = 0;
        // MD5 writes each state word lowest byte first, so the swap puts the first digest byte on
        // top: state 0x04030201 contributes 0x01020304. This matches the number md5_number builds
        // from the digest bytes.
        for (int i = 0; i < 4; ++i) value = (value << 32) | __builtin_bswap32(state[i]);
        out[l] = value;
    }
}

// Pads a message in place as MD5 does: 0x80, zeros up to 56 bytes into the last block, the
// message length in bits. Returns the number of blocks.
size_t pad_message(std::string &message) {
    // Taken before the marker is appended, since the length must count only the message itself.
    uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    message.push_back(static_cast<char>(0x80));
    // Counts from the size with the marker already in it. A 3-byte message has 4 bytes here and
    // gets 52 zeros, then 8 length bytes make 64; a 56-byte one has 57, gets 63 zeros and ends at
    // 128, two blocks.
    message.append((56 - message.size() % 64 + 64) % 64, '\0');
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>(static_cast<uint8_t>(bits >> (8 * i))));
    return message.size() / 64;
}

// ---------------------------------------------------------------- row texts

void append_cell(std::string &row, const HashColumn &column, size_t i) {
    // A null missing array means that no cell of the column is missing. The test comes first, so
    // the data of a missing cell is never read.
    if (column.missing && column.missing[i]) {
        row.append(column.missing_text);
        return;
    }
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

void row_text(std::string &row, const std::vector<HashColumn> &columns, size_t i) {
    // Clearing drops the previous row's text, including any padding added to it, so the buffer can
    // be reused row after row.
    row.clear();
    for (size_t c = 0; c < columns.size(); ++c) {
        if (c) row.push_back('|');
        append_cell(row, columns[c], i);
    }
}

// Sums the digests of rows begin up to but not including end. A range of 19 rows makes two batches
// of eight and three single rows; an empty range gives 0.
uint128 hash_rows(const std::vector<HashColumn> &columns, size_t begin, size_t end) {
    uint128 sum = 0;
    std::string rows[kLanes];
    for (auto &r : rows) r.reserve(256);
    size_t i = begin;
    // Eight rows at a time, the rest one by one.
    for (; i + kLanes <= end; i += kLanes) {
        const uint8_t *data[kLanes];
        size_t blocks[kLanes];
        uint128 digests[kLanes];
        for (size_t l = 0; l < kLanes; ++l) {
            row_text(rows[l], columns, i + l);
            blocks[l] = pad_message(rows[l]);
            // The pointer is taken after padding, because appending may move the string's storage.
            // The string must then stay untouched until md5_eight returns.
            data[l] = reinterpret_cast<const uint8_t *>(rows[l].data());
        }
        md5_eight(data, blocks, digests);
        for (uint128 d : digests) sum += d;
    }
    for (; i < end; ++i) {
        // The text goes in unpadded here, as md5_number does its own padding.
        row_text(rows[0], columns, i);
        sum += md5_number(rows[0].data(), rows[0].size());
    }
    return sum;
}

}  // namespace

std::array<uint8_t, 16> md5(const void *data, size_t size) {
    uint32_t state[4];
    md5_state(static_cast<const uint8_t *>(data), size, state);
    std::array<uint8_t, 16> digest{};
    // Writes the state out lowest byte first, whatever the host's byte order.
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

// Uses one worker per started 20000 rows, capped by threads and never below one: 50000 rows allow
// up to 3, and threads = 0 still gives 1. The result is the same for every worker count.
uint128 table_hash(const std::vector<HashColumn> &columns, size_t rows, unsigned threads) {
    // Small tables are not worth a thread start.
    unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(rows / 20000 + 1)));
    if (workers == 1) return hash_rows(columns, 0, rows);
    std::vector<uint128> sums(workers, 0);
    std::vector<std::thread> pool;
    // Rounded up so that the ranges cover all rows: 50000 rows over 3 workers give steps of 16667
    // and a last range of 16666. The clamps to rows keep the final ranges from running past the
    // end.
    size_t step = (rows + workers - 1) / workers;
    for (unsigned w = 0; w < workers; ++w) {
        size_t begin = std::min(rows, w * step), end = std::min(rows, begin + step);
        // w, begin and end are captured by value because they change or go out of scope while the
        // thread runs. Each thread writes only its own element of sums, which is read after the
        // joins.
        pool.emplace_back([&, w, begin, end] { sums[w] = hash_rows(columns, begin, end); });
    }
    for (auto &t : pool) t.join();
    uint128 total = 0;
    for (uint128 s : sums) total += s;  // wraps modulo 2^128, as the reduction asks
    return total;
}

// INT64_MIN is skipped instead of being checked against the range. ticks_per_second must be
// positive.
bool timestamps_in_range(const int64_t *values, size_t rows, int64_t ticks_per_second) {
    // 0001-01-01 and 9999-12-31 23:59:59 in seconds since the epoch.
    constexpr int64_t kMinSeconds = -62135596800LL, kMaxSeconds = 253402300799LL;
    for (size_t i = 0; i < rows; ++i) {
        int64_t v = values[i];
        if (v == INT64_MIN) continue;
        // Division truncates toward zero, so a negative remainder takes one off to round down: at
        // 1000 ticks per second, -1 becomes second -1, not 0. Without it, a value a fraction of a
        // second before the lower limit would pass.
        int64_t seconds = v / ticks_per_second - (v % ticks_per_second < 0 ? 1 : 0);
        if (seconds < kMinSeconds || seconds > kMaxSeconds) return false;
    }
    return true;
}

}  // namespace ruko::kernels
