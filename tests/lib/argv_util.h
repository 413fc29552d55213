// An argv array over a list of words, for tests and fuzz targets of the
// command-line parser.
#pragma once

#include <string>
#include <vector>

// Pointers into words (which must outlive the result), null-terminated as
// main's argv is.
inline std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}
