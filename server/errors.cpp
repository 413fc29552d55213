// The texts of mossgate's error values.
#include "server/errors.h"

#include <cstring>
#include <type_traits>

namespace mossgate {

// Turns error values into message text, with errorText picking the text() of whichever kind the
// variant holds.
std::string FileError::text() const
{
    char buffer[256];
    const char *message = strerror_r(errnum, buffer, sizeof buffer);
    return op + (path.empty() ? "" : " " + path) + ": " + message;
}

std::string ConflictError::text() const
{
    return "status " + std::to_string(StatusCode);
}

std::string errorText(const Error &e)
{
    return std::visit(
        [](const auto &v) -> std::string {
            // The test must be made at compile time, because monostate has no text() and the other
            // branch would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                return "";
            } else {
                return v.text();
            }
        },
        e);
}

}  // namespace mossgate
