// The hits of an Elasticsearch search reply: the body checked as JSON in one pass and each hit's "_source" located in it.
#pragma once

#include <cstddef>

// Largest nesting of arrays and objects in a reply, the same as json-c's
// default tokener depth, so that a reply refused here for its depth is also
// refused by json-c.
inline constexpr int VESK_ES_HITS_DEPTH = 32;

// One element of the reply's hit list.
struct vesk_es_hit {
    size_t off;   // offset in the body of its "_source" value
    size_t len;   // length of that value in bytes; 0: the element is not an
                  // object or has no "_source"
    bool object;  // that value is a JSON object
};

// What a scan found.
enum class vesk_es_hits_scan {
    ok,     // one object with an array "hits" inside an object "hits"
    shape,  // one JSON value, but not of that shape
    bad,    // not one strict JSON value (RFC 8259) with at most
            // VESK_ES_HITS_DEPTH levels, optionally surrounded by white space
};

// The located hits of the last body scanned.  The list is allocated once and
// grown as a longer page comes, so it is reused across pages; it holds
// offsets, not bytes, and is valid as long as the body it was made from.
class vesk_es_hits {
public:
    vesk_es_hits() noexcept = default;
    vesk_es_hits(const vesk_es_hits &) = delete;
    vesk_es_hits &operator=(const vesk_es_hits &) = delete;
    ~vesk_es_hits();

    // Checks body[0, len) and locates the elements of "hits"."hits", the
    // first max of them (the others are checked, not kept).  Where a key
    // appears twice in an object the last one counts, as json-c has it.
    // With ok, count() elements are located; otherwise count() is 0.
    // *pnomem is set when the list could not grow (the result is then bad).
    vesk_es_hits_scan scan(const char *body, size_t len, size_t max, bool *pnomem);

    size_t count() const noexcept { return count_; }
    // Element i < count().
    const vesk_es_hit &operator[](size_t i) const noexcept { return list_[i]; }
    // Forgets the located elements; the list's memory is kept.
    void clear() noexcept { count_ = 0; }

private:
    friend struct vesk_es_hits_scanner;
    vesk_es_hit *list_ = nullptr;  // malloc'd, cap_ elements
    size_t cap_ = 0;
    size_t count_ = 0;
};
