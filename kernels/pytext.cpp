#include "kernels/pytext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ruko::kernels {

void append_int(std::string &out, int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_uint(std::string &out, uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_bool(std::string &out, bool value) { out.append(value ? "True" : "False"); }

namespace {

// A value with at most six decimals (most of what tables hold) written from one scaled integer,
// without the shortest-digits search; false for any other value. Below 2^32 two doubles are
// less than 1e-6 apart, so at most one number of six decimals reads back as `value`: when it
// does, its digits without trailing zeros are the shortest that do.
bool append_few_decimals(std::string &out, double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 4294967296.0)) return false;
    const double scaled = std::nearbyint(magnitude * 1e6);
    double exact = -1;
    // The product is rounded, so the integer nearest the true product may be a neighbour.
    for (double candidate : {scaled, scaled - 1, scaled + 1})
        if (candidate / 1e6 == magnitude) {
            exact = candidate;
            break;
        }
    if (exact < 0) return false;
    auto digits = static_cast<uint64_t>(exact);
    size_t decimals = 6;
    while (decimals > 0 && digits % 10 == 0) {
        digits /= 10;
        --decimals;
    }
    char buf[24];
    const auto length = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, digits).ptr - buf);
    if (value < 0) out.push_back('-');
    if (decimals == 0) {
        out.append(buf, length);
        out.append(".0");
    } else if (length > decimals) {
        out.append(buf, length - decimals);
        out.push_back('.');
        out.append(buf + length - decimals, decimals);
    } else {
        out.append("0.");
        out.append(decimals - length, '0');
        out.append(buf, length);
    }
    return true;
}

}  // namespace

void append_float(std::string &out, double value) {
    if (std::isnan(value)) {
        out.append("nan");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    if (append_few_decimals(out, value)) return;
    // Shortest round-trip digits in scientific form, "d.ddde+XX", then laid out as repr() does.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char *p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int ndigits = 0;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') digits[ndigits++] = *p;
        ++p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
    int decpt = exponent + 1;  // digits read as 0.d1d2... x 10^decpt
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (ndigits > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(ndigits - 1));
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out.push_back('0');
        append_int(out, magnitude);
    } else if (decpt <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, static_cast<size_t>(ndigits));
    } else if (decpt >= ndigits) {
        out.append(digits, static_cast<size_t>(ndigits));
        out.append(static_cast<size_t>(decpt - ndigits), '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, static_cast<size_t>(ndigits - decpt));
    }
}

namespace {
// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void append_padded(std::string &out, int64_t value, int width) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    int len = static_cast<int>(res.ptr - buf);
    if (len < width) out.append(static_cast<size_t>(width - len), '0');
    out.append(buf, res.ptr);
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

bool append_timestamp(std::string &out, int64_t value, int64_t ticks_per_second) {
    if (value == std::numeric_limits<int64_t>::min()) {
        out.append("NaT");
        return true;
    }
    int64_t seconds = floor_div(value, ticks_per_second);
    int64_t ticks = value - seconds * ticks_per_second;
    int64_t nanos = ticks * (1000000000 / ticks_per_second);
    int64_t days = floor_div(seconds, 86400);
    int64_t second_of_day = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    if (year < 1 || year > 9999) return false;
    append_padded(out, year, 4);
    out.push_back('-');
    append_padded(out, month, 2);
    out.push_back('-');
    append_padded(out, day, 2);
    out.push_back(' ');
    append_padded(out, second_of_day / 3600, 2);
    out.push_back(':');
    append_padded(out, (second_of_day / 60) % 60, 2);
    out.push_back(':');
    append_padded(out, second_of_day % 60, 2);
    if (nanos != 0) {
        out.push_back('.');
        // Microseconds when the nanoseconds below them are zero, else all nine digits.
        if (nanos % 1000 == 0) append_padded(out, nanos / 1000, 6);
        else append_padded(out, nanos, 9);
    }
    return true;
}

}  // namespace ruko::kernels

namespace ruko::kernels {

bool append_numpy_table(std::string &out, const double *values, size_t rows, size_t columns) {
    const size_t count = rows * columns;
    if (count == 0 || count > 1000) return false;
    double low = std::numeric_limits<double>::infinity(), high = 0;
    bool any_nan = false;
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            any_nan = true;
            continue;
        }
        if (std::isinf(v)) return false;
        if (v != 0) low = std::min(low, std::fabs(v)), high = std::max(high, std::fabs(v));
    }
    // Below 2^23 two doubles lie less than 1e-8 apart, so a value's shortest digits, where they
    // have at most 8 decimals, are its digits rounded to 8 decimals: numpy's choice either way.
    if (high > 0 && (high >= 0x1p23 || low < 1e-4 || high / low > 1000.)) return false;
    struct Text {
        char digits[40];
        size_t length = 0, point = 0;  // the integer part's length (sign included)
    };
    std::vector<Text> texts(count);
    size_t pad_left = 0, pad_right = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::isnan(values[i])) continue;
        Text &t = texts[i];
        t.length = static_cast<size_t>(
            std::to_chars(t.digits, t.digits + sizeof t.digits, values[i], std::chars_format::fixed, 8).ptr - t.digits);
        while (t.digits[t.length - 1] == '0') --t.length;
        t.point = static_cast<size_t>(static_cast<const char *>(std::memchr(t.digits, '.', t.length)) - t.digits);
        pad_left = std::max(pad_left, t.point);
        pad_right = std::max(pad_right, t.length - t.point - 1);
    }
    if (any_nan && pad_right < 2) pad_left = std::max(pad_left, 2 - pad_right);
    const size_t width = pad_left + 1 + pad_right;
    auto append_word = [&](std::string &line, size_t i) {
        const Text &t = texts[i];
        if (std::isnan(values[i])) {
            line.append(width - 3, ' ');
            line.append("nan");
            return;
        }
        line.append(pad_left - t.point, ' ');
        line.append(t.digits, t.length);
        line.append(pad_right - (t.length - t.point - 1), ' ');
    };
    // Each row's elements wrap past 73 characters onto lines indented by two spaces; a wrapped
    // line loses its trailing blanks, the row's last line keeps them.
    const size_t indent = 2, line_width = 73;
    std::string row, line;
    out.push_back('[');
    for (size_t r = 0; r < rows; ++r) {
        if (r > 0) out.append("\n ");
        row.clear();
        line.assign(indent, ' ');
        for (size_t c = 0; c < columns; ++c) {
            if (line.size() + width > line_width && line.size() > indent) {
                row.append(line, 0, line.find_last_not_of(' ') + 1);
                row.push_back('\n');
                line.assign(indent, ' ');
            }
            append_word(line, r * columns + c);
            if (c + 1 < columns) line.push_back(' ');
        }
        row += line;
        out.push_back('[');
        out.append(row, indent);
        out.push_back(']');
    }
    out.push_back(']');
    return true;
}

}  // namespace ruko::kernels
