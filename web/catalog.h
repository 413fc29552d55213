// The catalog: what the server asks of a source of recordings (a directory of logs or the search index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/source.h"
#include "web/recording.h"
#include "web/span_reader.h"

namespace vesk_web {

// Filters and the page of a list request.
struct ListQuery {
    std::string host;               // exact host; empty: any
    std::string user;               // exact user; empty: any
    std::optional<int64_t> fromMs;  // recordings that end at or after this
    std::optional<int64_t> toMs;    // recordings that start at or before this
    size_t page = 0;                // from 0
    size_t size = 50;               // rows per page, 1 to 1000
};

// One page of the list, newest first.
struct ListPage {
    size_t total = 0;  // rows matching the filters
    std::vector<RecordingRow> rows;
};

// Why a request failed: the HTTP status and a message for the page.
struct Failure {
    unsigned status = 500;
    std::string message;
};

// An open message source over one recording, with the reader it reads
// from (borrowed: the source owns it).
struct OpenSource {
    vesk_source_ptr source;              // the source
    vesk_json_reader *reader = nullptr;  // the source's reader
    bool spans = false;                  // reader is a span reader
};

class Catalog {
public:
    virtual ~Catalog() = default;
    // One page of the rows matching the query; false with failure set.
    virtual bool list(const ListQuery &query, ListPage &page, Failure &failure) = 0;
    // The row of one recording; false (404 for an unknown key) with failure set.
    virtual bool find(const std::string &key, RecordingRow &row, Failure &failure) = 0;
    // A message source over the recording's messages, in order, from its
    // start or (catalogs that keep span points) from a point a keyframe
    // recorded.  false with failure set.
    virtual bool open(const std::string &key, const SpanPoint *from, OpenSource &out,
                      Failure &failure) = 0;
    // Whether open() takes span points (so keyframes can be kept).
    virtual bool resumable() const = 0;
};

}  // namespace vesk_web

namespace vesk_web {

// The message source over a reader just created with result grc (the
// source owns the reader; on failure the reader is destroyed).  false with
// failure set when grc or the source's creation failed.
bool openSource(vesk_grc grc, vesk_json_reader_ptr reader, bool spans, bool lax, OpenSource &out,
                Failure &failure);

}  // namespace vesk_web
