// RFC 3339 date-times as lock documents carry them in their Created member.
#pragma once

#include <cstdint>
#include <string_view>

namespace mossgate {

// An RFC 3339 date-time as written: the local fields and the zone offset.
struct Timestamp {
    bool set = false;  // false for a missing or null member
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
    int offsetMinutes = 0;  // east of UTC
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with real
// calendar dates; false when text is not such a time (out is then untouched).
bool parseRfc3339(std::string_view text, Timestamp &out);

}  // namespace mossgate
