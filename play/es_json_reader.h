// The Elasticsearch reader: log messages paged through an Elasticsearch URI search.
#pragma once

#include <csignal>
#include <cstddef>

#include "play/json_reader.h"

// True when url is not null and contains neither "?" nor "#" (the reader
// appends its own query part).
bool vesk_es_json_reader_base_url_is_valid(const char *url);

// How pages are asked for.
enum class vesk_es_paging {
    from,   // URI search with "from": a page deep in the hits costs more, and
            // the index refuses pages past its max_result_window
    after,  // request-body search with "search_after" the last "id": every
            // page costs the same, a recording of any length plays
};

// Defaults of the request time-outs, in seconds.
inline constexpr long VESK_ES_JSON_READER_CONNECT_TIMEOUT = 10;
inline constexpr long VESK_ES_JSON_READER_LOW_SPEED_TIME = 30;
// The largest reply taken per message of a page (with a floor of one such
// size and a ceiling of VESK_ES_JSON_READER_REPLY_MAX for the whole reply),
// so that a server sending without end fails instead of filling memory.
inline constexpr size_t VESK_ES_JSON_READER_HIT_MAX = size_t(4) << 20;
inline constexpr size_t VESK_ES_JSON_READER_REPLY_MAX = size_t(256) << 20;
// libcurl's receive buffer, in bytes.
inline constexpr long VESK_ES_JSON_READER_RECV_BUFFER = 256L << 10;

// Creation parameters of an Elasticsearch reader.
struct vesk_es_json_reader_params {
    const char *base_url;   // must pass vesk_es_json_reader_base_url_is_valid
    const char *query;      // Elasticsearch query string syntax, any text
    size_t size;            // page size (not zero)
    bool verbose;           // libcurl's verbose output on standard error
    vesk_es_paging paging;  // how pages are asked for
    const char *cacert;     // CA certificates file for HTTPS, or null: libcurl's
    long connect_timeout;   // seconds to connect; 0: the default above
    long low_speed_time;    // seconds a transfer may stall; 0: the default above
    // When not null, the signal mask in force while a request waits for
    // the network: the caller keeps its signals blocked elsewhere, and a
    // signal that arrives while the request runs makes the read return the
    // errno-range EINTR code at once; reading again goes on with the same
    // request.  Null: a request blocks the caller until it ends.
    const sigset_t *wait_mask;
};

// Creates an Elasticsearch reader from params.  Location: the index of the
// next message to return, from 0; formatted as "message #%zu".  The query is URL-escaped
// (from) or put in a JSON body (after).  With verbose, libcurl's trace goes
// to standard error with the value of any Authorization header masked.
// When the environment variable VESK_CURL_USERPWD is set, its value
// ("user:password") is passed to libcurl unchanged; a .netrc file is used
// when present.
//
// With paging "from" each page is one GET of
//     base_url?q=<query>&sort=id%3Aasc&size=<size>&from=<index>
// with "after" one POST to base_url of the JSON body
//     {"query":{"query_string":{"query":<query>}},"sort":[{"id":"asc"}],
//      "size":<size>,"search_after":[<last id>]}
// (no "search_after" before the first message), and the reader returns
// the "_source" object of each hit in turn.  Reading
// (read) returns null when the page is empty (or the body
// is), and also at a gap: when a hit's "id" is more than one above the last
// returned one; the next read asks again for the same page, so reading
// resumes once the missing message has been stored.  Failures: the
// curl-range code of a failed request (an HTTP status of 400 or more
// included: err_fmt then gives "HTTP status N"; a
// connection not made within connect_timeout, or one that moves less than
// a byte a second for low_speed_time: CURLE_OPERATION_TIMEDOUT); the
// json-range code of a reply body that is not JSON; the errno-range code
// of EMSGSIZE for a reply above the size limit, and of ENOMEM when its
// buffer cannot grow; native code 17 ("Invalid reply received from HTTP
// server") for a reply without the array "hits" inside "hits", one cut
// short or not strict JSON (RFC 8259) that json-c alone would take, or a
// hit without an integer "id" >= 0 inside an object "_source" (the reader
// then moves past that hit); the errno-range EINTR code (with a wait mask)
// when a signal came.
//
// A page's body is kept whole, in a buffer that the next pages reuse, and
// checked in one pass that locates each hit's "_source"; a source is
// parsed only when its message is read, so the caller's reference to it is
// the only one and a page holds no more than its bytes.
//
// libcurl's global initialisation is the caller's (curl_global_init).
// Returns 0 with *preader set; otherwise *preader is untouched and the result is
// native code 16 ("Curl handle creation failed"), the curl-range code of an
// option that cannot be set, or the errno-range code of ENOMEM.
vesk_grc vesk_es_json_reader_open(vesk_json_reader_ptr *preader,
                                  const vesk_es_json_reader_params *params);

// The same with paging "from", the default time-outs and no wait mask.
vesk_grc vesk_es_json_reader_create(vesk_json_reader_ptr *preader, const char *base_url,
                                    const char *query, size_t size, bool verbose);
