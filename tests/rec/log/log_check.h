// A strict reader of recorded log messages for the tests: checks every rule
// of the message format and decodes messages back into terminal events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One decoded event: a window size, or a record's worth of I/O bytes.
struct log_event {
    bool window = false;  // a window record; else I/O
    bool output = false;  // I/O direction
    bool binary = false;  // the bytes came from a byte array (invalid UTF-8)
    int64_t time_ms = 0;  // since the recording's start, as the log says
    std::string bytes;    // I/O bytes: characters as UTF-8, or the raw bytes
    unsigned width = 0, height = 0;
};

// One message, as read.
struct log_msg {
    std::string host, rec, user, term;
    uint64_t session = 0, id = 0, pos = 0;
    uint64_t time_sec = 0;
    unsigned time_ms = 0;
    std::string timing;
    std::string in_txt, in_bin, out_txt, out_bin;  // the members as written
    size_t payload = 0;                            // written length of the five body members
    size_t line_len = 0;                           // the whole line with its line feed
    std::vector<log_event> events;
};

// Reads one message line (with its final line feed). Checks the layout, the
// escaping, the timing grammar and the writer's guarantees that one message
// can show, and that the counts match the texts and arrays. False with the
// reason in *why when anything is off.
bool log_parse_msg(const std::string &line, log_msg *msg, std::string *why);

// A whole recording, decoded.
struct log_recording {
    std::vector<log_msg> msgs;
    std::vector<log_event> events;  // all of them, in order
    std::string in, out;            // the bytes of each direction
};

// Reads the lines of one recording made with the given maximum payload and
// checks, beyond each message: ids from 1 up by one, the same header in every
// message, one start time for all "time" values, payload and line limits,
// the window restatement, and that time never goes back between messages.
bool log_check_recording(const std::vector<std::string> &lines, size_t payload, log_recording *rec,
                         std::string *why);

// Splits text into lines, each keeping its line feed (a last part without
// one is returned as it is, so that a check fails on it).
std::vector<std::string> log_split_lines(const std::string &text);
