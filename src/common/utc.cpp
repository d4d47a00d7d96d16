/*
 * Converts between milliseconds since 1970-01-01 UTC and RFC 3339 text. Formatting goes through
 * `write_ms_and_hour`, which has `split` check the range and break the time into fields with
 * `civil_from_days`; parsing checks each field and then goes back through `days_from_civil`. Both
 * day functions count years from March, so that a leap day is the last day of its year. No state
 * is kept, and input that is refused gives false or an empty optional.
 */
#include "common/utc.hpp"

#include <chrono>

namespace ambrel::utc {

// Howard Hinnant's days-from-civil algorithm.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before. For 1970-01-01, `y` is 1969, `era` 4, `yoe`
    // 369, `doy` 306 and `doe` 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps `yoe` within 0 to 399: year -1 gives era -1
    // and `yoe` 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * m + 2) / 5 counts the days before month m, with March as 0: April gives 31, May 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On an era's last day, 146096, this leaves
    // 145999 and so year 399; without it the division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Reverses the month formula: day 306 gives 10, which is January, and the next line makes it
    // day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2);
}

namespace {

struct Fields {
    int64_t year;
    unsigned month, day, hour, minute, second, milli;
};

bool split(int64_t ms, Fields& f) {
    if (ms < kMinMs || ms > kMaxMs) return false;
    int64_t days = ms / 86400000;
    int64_t rem = ms % 86400000;
    // Division truncates toward zero, so times before 1970 need a step down: -1 ms becomes day -1
    // with 86399999 ms left, 1969-12-31T23:59:59.999.
    if (rem < 0) {
        rem += 86400000;
        --days;
    }
    civil_from_days(days, f.year, f.month, f.day);
    f.milli = static_cast<unsigned>(rem % 1000);
    const unsigned secs = static_cast<unsigned>(rem / 1000);
    f.hour = secs / 3600;
    f.minute = secs / 60 % 60;
    f.second = secs % 60;
    return true;
}

inline void put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// Writes "YYYY-MM-DDTHH:" (14 bytes).
inline void put_date_hour(char* p, const Fields& f) {
    // `put2` writes two digits of a value below 100, so the year must lie within 0 to 9999.
    const unsigned y = static_cast<unsigned>(f.year);
    put2(p, y / 100);
    put2(p + 2, y % 100);
    p[4] = '-';
    put2(p + 5, f.month);
    p[7] = '-';
    put2(p + 8, f.day);
    p[10] = 'T';
    put2(p + 11, f.hour);
    p[13] = ':';
}

}  // namespace

// Fills exactly 24 bytes of `out` and, unless it is null, 20 of `hour_out`, neither with a
// terminating zero. On false, both buffers are untouched.
bool write_ms_and_hour(int64_t ms, char* out, char* hour_out) {
    Fields f;
    if (!split(ms, f)) return false;
    put_date_hour(out, f);
    put2(out + 14, f.minute);
    out[16] = ':';
    put2(out + 17, f.second);
    out[19] = '.';
    out[20] = static_cast<char>('0' + f.milli / 100);
    put2(out + 21, f.milli % 100);
    out[23] = 'Z';
    if (hour_out) {
        for (int i = 0; i < 14; ++i) hour_out[i] = out[i];
        // A time of 13:45:07.250 gives an hour text ending in "T13:00:00Z".
        const char tail[] = "00:00Z";
        for (int i = 0; i < 6; ++i) hour_out[14 + i] = tail[i];
    }
    return true;
}

std::optional<std::string> format_ms(int64_t ms) {
    std::string s(24, '\0');
    if (!write_ms_and_hour(ms, s.data(), nullptr)) return std::nullopt;
    return s;
}

std::optional<std::string> format_seconds(int64_t ms) {
    char full[24];
    if (!write_ms_and_hour(ms, full, nullptr)) return std::nullopt;
    // Cuts the fraction off rather than rounding: 07.999 seconds stays 07.
    std::string s(full, 19);
    s.push_back('Z');
    return s;
}

namespace {

inline bool digits(std::string_view t, size_t at, size_t n, unsigned& out) {
    if (at + n > t.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + n; ++i) {
        // A character below "0" wraps around to a huge unsigned value, so the single test against
        // 9 refuses both sides.
        const unsigned c = static_cast<unsigned char>(t[i]) - '0';
        if (c > 9) return false;
        v = v * 10 + c;
    }
    out = v;
    return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM)
    unsigned year, month, day, hour, minute, second;
    // The shortest form, "2024-01-01T00:00:00Z", has 20 characters; this check keeps the fixed
    // positions read below in bounds.
    if (t.size() < 20) return std::nullopt;
    if (!digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' || !digits(t, 8, 2, day))
        return std::nullopt;
    const char sep = t[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
        !digits(t, 17, 2, second))
        return std::nullopt;
    // The month is tested first because `days_in_month` uses it as a table index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    // A leap second (60) is accepted and folded into the next second's start.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t i = 19;
    unsigned milli = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const size_t start = i;
        unsigned scale = 100;
        while (i < t.size() && static_cast<unsigned>(static_cast<unsigned char>(t[i]) - '0') <= 9) {
            // Digits after the third are read but dropped: ".5" gives 500 and ".1239" gives 123.
            if (scale > 0) {
                milli += static_cast<unsigned>(t[i] - '0') * scale;
                scale /= 10;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= t.size()) return std::nullopt;
    int64_t offset_min = 0;
    const char z = t[i];
    if (z == 'Z' || z == 'z') {
        if (i + 1 != t.size()) return std::nullopt;
    } else if (z == '+' || z == '-') {
        unsigned oh, om;
        if (i + 6 != t.size() || !digits(t, i + 1, 2, oh) || t[i + 3] != ':' || !digits(t, i + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_min = static_cast<int64_t>(oh) * 60 + om;
        if (z == '-') offset_min = -offset_min;
    } else {
        return std::nullopt;
    }
    const int64_t days = days_from_civil(year, month, day);
    // Local time is ahead of UTC by the offset, hence the subtraction: 12:00:00+02:00 is 10:00:00
    // UTC.
    int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 + minute * 60 + second - offset_min * 60;
    return secs * 1000 + milli;
}

int64_t now_ms() {
    using namespace std::chrono;
    // Wall-clock time, which can jump when the system clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> ms_from_seconds_or_ms(int64_t n) {
    constexpr int64_t kSecondsBelow = 100'000'000'000;
    // 1700000000 is taken as seconds and multiplied, while 1700000000000 is returned as it is.
    // Millisecond values before March 1973 fall below the limit and count as seconds, as do all
    // negative numbers.
    if (n >= kSecondsBelow) return n;
    int64_t ms = 0;
    // Only a very large negative number can overflow here.
    if (__builtin_mul_overflow(n, int64_t{1000}, &ms)) return std::nullopt;
    return ms;
}

}  // namespace ambrel::utc
