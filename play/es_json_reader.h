// The Elasticsearch reader: log messages paged through an Elasticsearch URI search.
#pragma once

#include <cstddef>

#include "play/json_reader.h"

// Type record of the Elasticsearch reader.  Location: the index of the
// next message to return, from 0; formatted as "message #%zu".
extern const vesk_json_reader_type vesk_es_json_reader_type;

// True when url is not null and contains neither "?" nor "#" (the reader
// appends its own query part).
bool vesk_es_json_reader_base_url_is_valid(const char *url);

// Creates an Elasticsearch reader.  base_url must pass
// vesk_es_json_reader_base_url_is_valid; query (Elasticsearch query string
// syntax, any text) is URL-escaped; size is the page size (not zero);
// verbose sends libcurl's verbose output to standard error (with the value
// of any Authorization header masked).  When the environment variable
// VESK_CURL_USERPWD is set, its value ("user:password") is passed to
// libcurl unchanged; a .netrc file is used when present.
//
// Each page is one blocking GET of
//     base_url?q=<query>&sort=id%3Aasc&size=<size>&from=<index>
// and the reader returns the "_source" object of each hit in turn.  Reading
// (vesk_json_reader_read) returns null when the page is empty (or the body
// is), and also at a gap: when a hit's "id" is more than one above the last
// returned one; the next read asks again from the same index, so reading
// resumes once the missing message has been stored.  Failures: the
// curl-range code of a failed request (an HTTP status of 400 or more
// included); the json-range code of a reply body that is not JSON; native
// code 17 ("Invalid reply received from HTTP server") for a reply without
// the array "hits" inside "hits", or a hit without an integer "id" >= 0
// inside an object "_source" (the reader then moves past that hit).
//
// A request whose connection transfers nothing for 60 seconds fails with
// the curl-range code of CURLE_OPERATION_TIMEDOUT.
//
// libcurl's global initialisation is the caller's (curl_global_init).
// Returns 0 with *preader set; otherwise *preader is null and the result is
// native code 16 ("Curl handle creation failed"), the curl-range code of an
// option that cannot be set, or the errno-range code of ENOMEM.
vesk_grc vesk_es_json_reader_create(vesk_json_reader **preader, const char *base_url,
                                    const char *query, size_t size, bool verbose);
