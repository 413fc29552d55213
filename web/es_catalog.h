// The search-index catalog: recordings listed with an aggregation on "rec", played through the player's Elasticsearch reader.
#pragma once

#include <string>
#include <string_view>

#include "web/catalog.h"

namespace vesk_web {

// The body of the aggregation request that lists recordings: messages that
// match the configured query and the host and user filters (and, with a key,
// only that recording), grouped by "rec", newest start first, with the first
// and last message of each group; the time range is applied to the groups.
// Needs "rec", "host" and "user" mapped as keywords and "time" and "id" as
// numbers.
std::string esListBody(const std::string &query, const ListQuery &q, const std::string *key);

// Reads an aggregation reply into one page of rows (outBytes -1: the index
// cannot say).  false with why set for a reply of another shape.
bool esParseList(std::string_view reply, const ListQuery &q, ListPage &page, std::string &why);

// The query string that selects one recording's messages.
std::string esRecordingQuery(const std::string &query, const std::string &key);

// The player's search settings ("es" section), for the aggregation request
// and for the reader of one recording's messages.
struct EsSettings {
    std::string baseUrl;      // ".../index/_search", no query part
    std::string query;        // the query string that selects messages
    bool verbose = false;     // libcurl's verbose output
    bool after = false;       // page by search_after instead of from
    size_t size = 100;        // messages per page of a recording
    std::string cacert;       // CA certificates for HTTPS; empty: libcurl's
    long connectTimeout = 0;  // seconds; 0: the reader's default
    long lowSpeedTime = 0;    // seconds a transfer may stall; 0: the default
};

class EsCatalog : public Catalog {
public:
    EsCatalog(EsSettings settings, bool lax);

    bool list(const ListQuery &query, ListPage &page, Failure &failure) override;
    bool find(const std::string &key, RecordingRow &row, Failure &failure) override;
    bool open(const std::string &key, const SpanPoint *from, OpenSource &out,
              Failure &failure) override;
    bool resumable() const override { return false; }

private:
    bool post(const std::string &body, std::string &reply, Failure &failure);

    EsSettings es_;
    bool lax_;
};

}  // namespace vesk_web
