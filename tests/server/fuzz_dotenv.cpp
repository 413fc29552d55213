// Fuzz target: the dotenv parser never crashes, and what it accepts reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace mossgate;
    EnvLookup env = [](const std::string &name) -> std::optional<std::string> {
        if (name == "HOME")
            return std::string("/home/x");
        return std::nullopt;
    };
    std::vector<DotenvEntry> entries;
    Error e =
        parseDotenv(std::string_view(reinterpret_cast<const char *>(data), size), env, entries);
    if (failed(e)) {
        if (!std::holds_alternative<DecodeError>(e) || errorText(e).empty() || !entries.empty())
            std::abort();
        return 0;
    }
    // Invariant: single-quoted values come back verbatim.
    std::string again;
    std::vector<DotenvEntry> expected;
    for (const auto &[name, value] : entries) {
        if (name.empty())
            std::abort();
        if (value.find_first_of("'\n") != std::string::npos)
            continue;
        again += name + "='" + value + "'\n";
        expected.emplace_back(name, value);
    }
    std::vector<DotenvEntry> reread;
    if (failed(parseDotenv(again, env, reread)) || reread != expected)
        std::abort();
    return 0;
}
