// The search-index catalog.
#include "web/es_catalog.h"

#include <cmath>
#include <cstdlib>
#include <curl/curl.h>

#include "lib/grc.h"
#include "play/curl_misc.h"
#include "play/es_json_reader.h"
#include "play/json_msg.h"
#include "play/json_source.h"
#include "web/events.h"

namespace vesk_web {

namespace {

constexpr long requestTimeoutSeconds = 15;
// A message's "time" is that of its first event; its last event comes at
// most this many seconds later (the recorder's latency and payload limits
// keep messages far shorter), so the index's coarse end test keeps every
// recording that may end in the range.
constexpr double lastMessageSpan = 600;

struct JsonRef {
    json_object *o;
    explicit JsonRef(json_object *obj) : o(obj) {}
    ~JsonRef() { json_object_put(o); }
    JsonRef(const JsonRef &) = delete;
    JsonRef &operator=(const JsonRef &) = delete;
};

json_object *str(const std::string &s)
{
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

json_object *obj1(const char *key, json_object *value)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, key, value);
    return o;
}

json_object *field(const char *kind, const char *name)
{
    return obj1(kind, obj1("field", json_object_new_string(name)));
}

json_object *topHit(const char *order)
{
    json_object *th = json_object_new_object();
    json_object_object_add(th, "size", json_object_new_int(1));
    json_object *sort = json_object_new_array();
    json_object_array_add(sort, obj1("id", obj1("order", json_object_new_string(order))));
    json_object_object_add(th, "sort", sort);
    return obj1("top_hits", th);
}

json_object *path(json_object *o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        if (!json_object_object_get_ex(o, k, &o)) {
            return nullptr;
        }
    }
    return o;
}

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

size_t writeBody(char *data, size_t size, size_t n, void *user)
{
    auto *reply = static_cast<std::string *>(user);
    constexpr size_t maxReply = 64 << 20;
    if (reply->size() + size * n > maxReply) {
        return 0;
    }
    reply->append(data, size * n);
    return size * n;
}

// The first message's header and the last message's end give the row.
bool rowFromBucket(json_object *bucket, RecordingRow &row)
{
    json_object *key = path(bucket, {"key"});
    json_object *hits1 = path(bucket, {"first", "hits", "hits"});
    json_object *hits2 = path(bucket, {"last", "hits", "hits"});
    if (key == nullptr || !json_object_is_type(key, json_type_string) || hits1 == nullptr ||
        hits2 == nullptr || json_object_array_length(hits1) < 1 ||
        json_object_array_length(hits2) < 1) {
        return false;
    }
    json_object *first = path(json_object_array_get_idx(hits1, 0), {"_source"});
    json_object *last = path(json_object_array_get_idx(hits2, 0), {"_source"});
    vesk_json_msg m1 = {}, m2 = {};
    if (first == nullptr || last == nullptr || vesk_json_msg_init(&m1, first) != 0) {
        return false;
    }
    if (vesk_json_msg_init(&m2, last) != 0) {
        vesk_json_msg_cleanup(&m1);
        return false;
    }
    row.key = json_object_get_string(key);
    row.host = m1.host;
    row.user = m1.user;
    row.term = m1.term;
    row.session = m1.session;
    row.startMs = timeMs(m1.time) - timeMs(m1.pos);
    int64_t lastT = timeMs(m2.pos);
    uint8_t buf[4096];
    for (;;) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        if (vesk_json_msg_read(&m2, &pkt, buf, sizeof buf) != 0 || vesk_pkt_is_void(&pkt)) {
            break;
        }
        lastT = timeMs(pkt.timestamp);
    }
    row.durationMs = lastT;
    row.endMs = row.startMs + lastT;
    row.outBytes = -1;
    json_object *count = path(bucket, {"messages", "value"});
    row.messages = count
                       ? static_cast<uint64_t>(json_object_get_int64(count))
                       : static_cast<uint64_t>(json_object_get_int64(path(bucket, {"doc_count"})));
    vesk_json_msg_cleanup(&m1);
    vesk_json_msg_cleanup(&m2);
    return true;
}

}  // namespace

std::string esListBody(const std::string &query, const ListQuery &q, const std::string *key)
{
    JsonRef body(json_object_new_object());
    json_object_object_add(body.o, "size", json_object_new_int(0));
    json_object *filter = json_object_new_array();
    json_object_array_add(filter, obj1("query_string", obj1("query", str(query))));
    if (!q.host.empty())
        json_object_array_add(filter, obj1("term", obj1("host", str(q.host))));
    if (!q.user.empty())
        json_object_array_add(filter, obj1("term", obj1("user", str(q.user))));
    if (key != nullptr)
        json_object_array_add(filter, obj1("term", obj1("rec", str(*key))));
    json_object_object_add(body.o, "query", obj1("bool", obj1("filter", filter)));

    json_object *sub = json_object_new_object();
    json_object_object_add(sub, "start", field("min", "time"));
    json_object_object_add(sub, "end", field("max", "time"));
    json_object_object_add(sub, "messages", field("value_count", "id"));
    json_object_object_add(sub, "first", topHit("asc"));
    json_object_object_add(sub, "last", topHit("desc"));
    if (q.fromMs || q.toMs) {
        json_object *paths = json_object_new_object();
        json_object_object_add(paths, "s", json_object_new_string("start"));
        json_object_object_add(paths, "e", json_object_new_string("end"));
        std::string script = "true";
        if (q.fromMs)
            script += " && params.e >= " + std::to_string(*q.fromMs / 1000.0 - lastMessageSpan);
        if (q.toMs)
            script += " && params.s <= " + std::to_string(*q.toMs / 1000.0);
        json_object *sel = json_object_new_object();
        json_object_object_add(sel, "buckets_path", paths);
        json_object_object_add(sel, "script", str(script));
        json_object_object_add(sub, "range", obj1("bucket_selector", sel));
    }
    json_object *terms = json_object_new_object();
    json_object_object_add(terms, "field", json_object_new_string("rec"));
    json_object_object_add(terms, "size",
                           json_object_new_int64(static_cast<int64_t>((q.page + 1) * q.size)));
    json_object_object_add(terms, "order", obj1("start", json_object_new_string("desc")));
    json_object *recs = json_object_new_object();
    json_object_object_add(recs, "terms", terms);
    json_object_object_add(recs, "aggs", sub);
    json_object *aggs = json_object_new_object();
    json_object_object_add(aggs, "recs", recs);
    json_object_object_add(aggs, "total", field("cardinality", "rec"));
    json_object_object_add(body.o, "aggs", aggs);
    return json_object_to_json_string_ext(body.o, JSON_C_TO_STRING_PLAIN);
}

bool esParseList(std::string_view reply, const ListQuery &q, ListPage &page, std::string &why)
{
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, reply.data(), static_cast<int>(reply.size()));
    json_tokener_free(tok);
    JsonRef held(root);
    json_object *buckets = path(root, {"aggregations", "recs", "buckets"});
    if (buckets == nullptr || !json_object_is_type(buckets, json_type_array)) {
        why = "The search server's reply holds no \"recs\" aggregation";
        return false;
    }
    std::vector<RecordingRow> rows;
    for (size_t i = 0; i < json_object_array_length(buckets); ++i) {
        RecordingRow row;
        if (!rowFromBucket(json_object_array_get_idx(buckets, i), row)) {
            continue;
        }
        // The index's filter on groups is coarse (whole seconds, the first
        // message's time); the exact test is made here.
        if ((q.fromMs && row.endMs < *q.fromMs) || (q.toMs && row.startMs > *q.toMs)) {
            continue;
        }
        rows.push_back(std::move(row));
    }
    size_t asked = (q.page + 1) * q.size;
    json_object *total = path(root, {"aggregations", "total", "value"});
    page.total = json_object_array_length(buckets) < asked || total == nullptr
                     ? rows.size()
                     : static_cast<size_t>(json_object_get_int64(total));
    page.rows.clear();
    for (size_t i = q.page * q.size; i < rows.size() && i < asked; ++i) {
        page.rows.push_back(std::move(rows[i]));
    }
    return true;
}

std::string esRecordingQuery(const std::string &query, const std::string &key)
{
    std::string one = "rec:" + quoted(key);
    if (query.empty() || query == "*" || query == "*:*") {
        return one;
    }
    return one + " AND (" + query + ")";
}

EsCatalog::EsCatalog(EsSettings settings, bool lax) : es_(std::move(settings)), lax_(lax) {}

bool EsCatalog::post(const std::string &body, std::string &reply, Failure &failure)
{
    vesk_curl_easy curl(curl_easy_init());
    if (!curl) {
        failure = Failure{500, "Cannot create an HTTP client"};
        return false;
    }
    vesk_curl_slist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, es_.baseUrl.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, requestTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                     es_.connectTimeout > 0 ? es_.connectTimeout
                                            : VESK_ES_JSON_READER_CONNECT_TIMEOUT);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     es_.lowSpeedTime > 0 ? es_.lowSpeedTime : VESK_ES_JSON_READER_LOW_SPEED_TIME);
    if (!es_.cacert.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, es_.cacert.c_str());
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_VERBOSE, es_.verbose ? 1L : 0L);
    if (const char *userpwd = std::getenv("VESK_CURL_USERPWD")) {
        curl_easy_setopt(c, CURLOPT_USERPWD, userpwd);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        failure = Failure{502, std::string("The search server cannot be reached or failed: ") +
                                   curl_easy_strerror(rc)};
        return false;
    }
    return true;
}

bool EsCatalog::list(const ListQuery &query, ListPage &page, Failure &failure)
{
    // The groups of every page before this one come back too; the index
    // refuses aggregations of many more.
    constexpr size_t maxGroups = 10000;
    if ((query.page + 1) * query.size > maxGroups) {
        failure = Failure{400, "The search index lists the newest 10000 recordings only; "
                               "narrow the filters"};
        return false;
    }
    std::string reply, why;
    if (!post(esListBody(es_.query, query, nullptr), reply, failure)) {
        return false;
    }
    if (!esParseList(reply, query, page, why)) {
        failure = Failure{502, why};
        return false;
    }
    return true;
}

bool EsCatalog::find(const std::string &key, RecordingRow &row, Failure &failure)
{
    ListQuery q;
    q.size = 1;
    std::string reply, why;
    ListPage page;
    if (!post(esListBody(es_.query, q, &key), reply, failure)) {
        return false;
    }
    if (!esParseList(reply, q, page, why)) {
        failure = Failure{502, why};
        return false;
    }
    if (page.rows.empty() || page.rows[0].key != key) {
        failure = Failure{404, "No recording \"" + key + "\" in the search index"};
        return false;
    }
    row = page.rows[0];
    return true;
}

bool EsCatalog::open(const std::string &key, const SpanPoint *, OpenSource &out, Failure &failure)
{
    vesk_json_reader_ptr reader;
    std::string q = esRecordingQuery(es_.query, key);
    vesk_es_json_reader_params params = {};
    params.base_url = es_.baseUrl.c_str();
    params.query = q.c_str();
    params.size = es_.size;
    params.verbose = es_.verbose;
    params.paging = es_.after ? vesk_es_paging::after : vesk_es_paging::from;
    params.cacert = es_.cacert.empty() ? nullptr : es_.cacert.c_str();
    params.connect_timeout = es_.connectTimeout;
    params.low_speed_time = es_.lowSpeedTime;
    vesk_grc grc = vesk_es_json_reader_open(&reader, &params);
    return openSource(grc, std::move(reader), false, lax_, out, failure);
}

}  // namespace vesk_web
