// The span reader: the messages of one recording read from where they lie in a directory's log files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "play/json_reader.h"

namespace vesk_web {

// Where a recording's messages start in one file.
struct Span {
    std::string path;  // the log file
    uint64_t offset;   // offset of the recording's first message line in it
};

// A place to resume reading: the span and the offset of a message line.
struct SpanPoint {
    size_t span = 0;
    uint64_t offset = 0;
};

// Creates a reader of the messages whose key (messageKey) is `key`, reading
// the spans in order from `from` (span index and line offset).  Other lines
// are skipped.  Within the last span, the end of the file gives "no message
// now" (null) and a later read looks again, so a growing log can be
// followed; the end of an earlier span moves on to the next.  Failures:
// native code 18 ("Incomplete message object line encountered") for a line
// over the reader's limit, the json-range code for a line that is not JSON,
// the errno-range code for a file that cannot be opened or read.  Returns 0
// with *preader set, or the errno-range code of ENOMEM.  Location: the
// number of the line read last in the current file, formatted as
// "line %zu of <file>" (whatever location is passed: the reader reads no
// line ahead, so that is the message being unpacked or the line that
// failed).
vesk_grc spanReaderCreate(vesk_json_reader_ptr *preader, std::vector<Span> spans, SpanPoint from,
                          std::string key);

// Where the message returned last starts, and how many were returned (of a
// reader made by spanReaderCreate).
SpanPoint spanReaderLastMessage(const vesk_json_reader *reader);
size_t spanReaderMessages(const vesk_json_reader *reader);

}  // namespace vesk_web
