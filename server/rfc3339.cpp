// RFC 3339 date-times: a strict parser with real calendar dates.
#include "server/rfc3339.h"

namespace mossgate {

namespace {

// Takes exactly count ASCII digits, with no sign or blank. On false, out may hold a partial value.
// Counts here are 2 or 4, so int can't overflow.
bool digits(std::string_view s, size_t at, size_t count, int &out)
{
    if (at + count > s.size()) {
        return false;
    }
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The month must be 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024, 28 in
// 1900.
int daysIn(int month, int year)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool parseRfc3339(std::string_view s, Timestamp &out)
{
    Timestamp t;
    // Nineteen characters of date and time plus "Z" make 20; testing the size first keeps the
    // fixed indexes in range.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':') {
        return false;
    }
    if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
        !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second)) {
        return false;
    }
    // The month's range is tested before daysIn uses it. A leap second written as :60 is refused.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.month, t.year) ||
        t.hour > 23 || t.minute > 59 || t.second > 59) {
        return false;
    }
    size_t i = 19;
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
        // ".25" adds 200000000 and 50000000. After nine digits scale is 0.
        int64_t scale = 100000000;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            t.nanosecond += static_cast<int32_t>((s[i] - '0') * scale);
            scale /= 10;  // digits past nanoseconds are dropped
        }
    }
    // Everything left must be the zone, so trailing text or a '.' without a digit fails below.
    std::string_view zone = s.substr(i);
    if (zone == "Z") {
        t.offsetMinutes = 0;
    } else {
        int hours = 0;
        int minutes = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !digits(zone, 1, 2, hours) || !digits(zone, 4, 2, minutes) || hours > 23 ||
            minutes > 59) {
            return false;
        }
        // The sign covers hours and minutes together: "-05:30" gives -330.
        t.offsetMinutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    t.set = true;
    out = t;
    return true;
}

}  // namespace mossgate
