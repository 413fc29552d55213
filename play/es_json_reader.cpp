// The Elasticsearch reader: log messages paged through an Elasticsearch URI search.
#include "play/es_json_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/select.h>

#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"
#include "play/curl_misc.h"
#include "play/es_hits.h"

namespace {

// The reply body, kept for the page it holds.  Its memory is allocated as
// the first pages come and reused by the next ones.
struct reply_buf {
    char *data = nullptr;  // malloc'd, cap bytes
    size_t cap = 0;
    size_t len = 0;  // bytes of the body received
};

// What the write callback works on during one request.
struct request_ctx {
    reply_buf *buf;  // the reader's body buffer, emptied for the request
    bool too_big;    // the body passed the reply limit
    bool nomem;      // the buffer could not grow
    size_t limit;    // the reply limit
};

// The Elasticsearch reader; its operations are the functions below.
struct vesk_es_json_reader final : vesk_json_reader {
    ~vesk_es_json_reader() override;
    bool is_valid() const override;
    size_t loc_get() const override { return idx; }
    vesk_cstr loc_fmt(size_t loc) const override;
    size_t loc_last(size_t) const override { return last_loc; }
    vesk_cstr err_fmt() const override;
    vesk_grc read(json_object **pobj) override;

    CURL *curl = nullptr;                          // the HTTP client, owned
    CURLM *multi = nullptr;                        // runs curl's transfers, owned
    char *url_pfx = nullptr;                       // from: request URL up to and including "from="
                                                   // (malloc'd); after: the base URL (malloc'd)
    size_t size = 0;                               // page size
    json_tokener *tok = nullptr;                   // parses bodies and hit sources, owned
    reply_buf reply;                               // body of the current page
    vesk_es_hits hits;                             // its hits, located in reply
    size_t array_idx = 0;                          // message index of the first element of hits
    size_t array_len = 0;                          // usable elements of hits
    size_t idx = 0;                                // index of the next message to return, from 0
    size_t last_id = 0;                            // "id" of the message returned last
    vesk_es_paging paging = vesk_es_paging::from;  // how pages are asked for
    char *query = nullptr;                         // after: the query (malloc'd)
    curl_slist *headers = nullptr;                 // after: the Content-Type header, owned
    char *url = nullptr;                           // URL of the request running (malloc'd), or null
    char *body = nullptr;                          // after: body of the request running
                                                   // (malloc'd), or null
    bool busy = false;                             // a request runs in multi (resumed after EINTR)
    request_ctx ctx{};                             // the running request's
    long http_status = 0;                 // status of the last request that failed by it, or 0
    size_t last_loc = 0;                  // index of the message last returned or failed at
    const sigset_t *wait_mask = nullptr;  // mask while waiting for the network, or null
};

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Appends what arrived to the body; the page is read once it is whole.
size_t write_cb(char *data, size_t size, size_t nmemb, void *userdata)
{
    request_ctx *ctx = static_cast<request_ctx *>(userdata);
    reply_buf *buf = ctx->buf;
    size_t len = size * nmemb;
    if (len == 0)
        return 0;
    if (len > ctx->limit - buf->len) {
        ctx->too_big = true;
        return 0;
    }
    if (len > buf->cap - buf->len) {
        size_t cap = buf->cap == 0 ? size_t(64) << 10 : buf->cap;
        while (cap - buf->len < len)
            cap *= 2;
        if (cap > ctx->limit)
            cap = ctx->limit;
        void *grown = realloc(buf->data, cap);
        if (grown == nullptr) {
            ctx->nomem = true;
            return 0;
        }
        buf->data = static_cast<char *>(grown);
        buf->cap = cap;
    }
    memcpy(buf->data + buf->len, data, len);
    buf->len += len;
    return len;
}

// Verbose output like libcurl's own, but with credentials masked.
int debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;
    }
    while (size > 0) {
        const char *nl = static_cast<const char *>(memchr(data, '\n', size));
        size_t line_len = nl != nullptr ? static_cast<size_t>(nl - data) + 1 : size;
        size_t text_len = line_len;
        while (text_len > 0 && (data[text_len - 1] == '\n' || data[text_len - 1] == '\r'))
            text_len--;
        static const char *const secret_headers[] = {"Authorization:", "Proxy-Authorization:"};
        bool masked = false;
        for (const char *name : secret_headers) {
            size_t name_len = strlen(name);
            if (type != CURLINFO_TEXT && text_len >= name_len &&
                strncasecmp(data, name, name_len) == 0) {
                // Keep the scheme ("Basic"), hide the credentials.
                const char *value = data + name_len;
                const char *end = data + text_len;
                while (value < end && *value == ' ')
                    value++;
                const char *scheme_end = value;
                while (scheme_end < end && *scheme_end != ' ')
                    scheme_end++;
                fprintf(stderr, "%s%.*s %.*s [hidden]\n", prefix, static_cast<int>(name_len), data,
                        static_cast<int>(scheme_end - value), value);
                masked = true;
                break;
            }
        }
        if (!masked && text_len > 0)
            fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(text_len), data);
        data += line_len;
        size -= line_len;
    }
    return 0;
}

// Sets an option whose absence from this libcurl build is acceptable.
template <class T>
CURLcode setopt_tolerant(CURL *curl, CURLoption option, T value)
{
    CURLcode res = curl_easy_setopt(curl, option, value);
    if (res == CURLE_NOT_BUILT_IN || res == CURLE_UNKNOWN_OPTION)
        return CURLE_OK;
    return res;
}

void drop_page(vesk_es_json_reader *r)
{
    r->hits.clear();
    r->array_len = 0;
}

// Ends the running request, if any, and what it held.
void end_request(vesk_es_json_reader *r)
{
    if (r->busy)
        curl_multi_remove_handle(r->multi, r->curl);
    r->busy = false;
    free(r->url);
    r->url = nullptr;
    free(r->body);
    r->body = nullptr;
}

void release(vesk_es_json_reader *r)
{
    end_request(r);
    drop_page(r);
    free(r->reply.data);
    r->reply = {};
    free(r->query);
    r->query = nullptr;
    curl_slist_free_all(r->headers);
    r->headers = nullptr;
    if (r->tok != nullptr)
        json_tokener_free(r->tok);
    r->tok = nullptr;
    free(r->url_pfx);
    r->url_pfx = nullptr;
    if (r->multi != nullptr)
        curl_multi_cleanup(r->multi);
    r->multi = nullptr;
    if (r->curl != nullptr)
        curl_easy_cleanup(r->curl);
    r->curl = nullptr;
}

vesk_grc set_options(CURL *curl, const vesk_es_json_reader_params *p)
{
    bool verbose = p->verbose;
    CURLcode res = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_HTTPAUTH,
                              static_cast<unsigned long>(CURLAUTH_ANY & ~CURLAUTH_DIGEST_IE));
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_FAILONERROR, 1L);
    const char *userpwd = getenv("VESK_CURL_USERPWD");
    if (res == CURLE_OK && userpwd != nullptr)
        res = curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd);
    // A server that does not answer fails the request rather than hanging
    // the player for good.
    if (res == CURLE_OK)
        res = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                               p->connect_timeout > 0 ? p->connect_timeout
                                                      : VESK_ES_JSON_READER_CONNECT_TIMEOUT);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_LOW_SPEED_TIME,
                              p->low_speed_time > 0 ? p->low_speed_time
                                                    : VESK_ES_JSON_READER_LOW_SPEED_TIME);
    // Time-outs without SIGALRM: the caller's signals are its own.
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_NOSIGNAL, 1L);
    // A page of a thousand messages is some 300 KB: taken in a few reads
    // instead of twenty of libcurl's default 16 KB.
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_BUFFERSIZE, VESK_ES_JSON_READER_RECV_BUFFER);
    if (res == CURLE_OK && p->cacert != nullptr)
        res = curl_easy_setopt(curl, CURLOPT_CAINFO, p->cacert);
    if (res == CURLE_OK && verbose)
        res = setopt_tolerant(curl, CURLOPT_DEBUGFUNCTION, debug_cb);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
    return vesk_grc_from_curl(res);
}

vesk_grc es_init(vesk_es_json_reader *r, const vesk_es_json_reader_params *p)
{

    r->curl = curl_easy_init();
    if (r->curl == nullptr)
        return VESK_RC_ES_JSON_READER_CURL_INIT_FAILED;
    r->multi = curl_multi_init();
    if (r->multi == nullptr) {
        release(r);
        return VESK_RC_ES_JSON_READER_CURL_INIT_FAILED;
    }
    vesk_grc grc = set_options(r->curl, p);
    if (grc != 0) {
        release(r);
        return grc;
    }
    r->paging = p->paging;
    r->wait_mask = p->wait_mask;
    if (p->paging == vesk_es_paging::after) {
        r->url_pfx = strdup(p->base_url);
        r->query = strdup(p->query);
        r->headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (r->url_pfx == nullptr || r->query == nullptr || r->headers == nullptr) {
            release(r);
            return vesk_grc_from_errno(ENOMEM);
        }
    } else {
        vesk_curl_str query_esc(curl_easy_escape(r->curl, p->query, 0));
        vesk_curl_str sort_esc(curl_easy_escape(r->curl, "id:asc", 0));
        if (!query_esc || !sort_esc ||
            asprintf(&r->url_pfx, "%s?q=%s&sort=%s&size=%zu&from=", p->base_url, query_esc.get(),
                     sort_esc.get(), p->size) < 0) {
            r->url_pfx = nullptr;
            release(r);
            return vesk_grc_from_errno(ENOMEM);
        }
    }
    r->size = p->size;
    r->tok = json_tokener_new();
    if (r->tok == nullptr) {
        release(r);
        return vesk_grc_from_errno(ENOMEM);
    }
    return 0;
}

}  // namespace

bool vesk_es_json_reader::is_valid() const
{
    const vesk_es_json_reader *r = this;
    return r->curl != nullptr && r->multi != nullptr && r->url_pfx != nullptr &&
           r->tok != nullptr && r->size != 0 &&
           (r->paging == vesk_es_paging::from || (r->query != nullptr && r->headers != nullptr)) &&
           r->array_len <= r->hits.count() && r->reply.len <= r->reply.cap &&
           r->array_idx <= r->idx && r->idx <= r->array_idx + r->size;
}

vesk_cstr vesk_es_json_reader::err_fmt() const
{
    char *text = nullptr;
    if (http_status == 0 || asprintf(&text, "HTTP status %ld", http_status) < 0)
        return nullptr;
    return vesk_cstr(text);
}

vesk_cstr vesk_es_json_reader::loc_fmt(size_t loc) const
{
    char *text = nullptr;
    if (asprintf(&text, "message #%zu", loc) < 0)
        return nullptr;
    return vesk_cstr(text);
}

namespace {

// The body of an "after" request: the query, the sort on "id" and, after
// the first message, search_after the last "id".  Null when memory runs out.
char *after_body(const vesk_es_json_reader *r)
{
    vesk_json_ref body(json_object_new_object());
    json_object *qs = json_object_new_object();
    json_object *query = json_object_new_object();
    json_object *sort = json_object_new_array();
    json_object *by_id = json_object_new_object();
    bool ok = body && qs != nullptr && query != nullptr && sort != nullptr && by_id != nullptr;
    if (ok) {
        json_object_object_add(qs, "query", json_object_new_string(r->query));
        json_object_object_add(query, "query_string", qs);
        json_object_object_add(body.get(), "query", query);
        json_object_object_add(by_id, "id", json_object_new_string("asc"));
        json_object_array_add(sort, by_id);
        json_object_object_add(body.get(), "sort", sort);
        json_object_object_add(body.get(), "size", json_object_new_uint64(r->size));
        if (r->idx != 0) {
            json_object *after = json_object_new_array();
            ok = after != nullptr;
            if (ok) {
                json_object_array_add(after, json_object_new_uint64(r->last_id));
                json_object_object_add(body.get(), "search_after", after);
            }
        }
    } else {
        json_object_put(qs);
        json_object_put(query);
        json_object_put(sort);
        json_object_put(by_id);
    }
    const char *text =
        ok ? json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
    return text != nullptr ? strdup(text) : nullptr;
}

// Puts the request for the page at idx into multi.
vesk_grc start_request(vesk_es_json_reader *r)
{
    r->http_status = 0;
    r->reply.len = 0;
    r->ctx = {&r->reply, false, false, 0};
    size_t pages = r->size < VESK_ES_JSON_READER_REPLY_MAX / VESK_ES_JSON_READER_HIT_MAX
                       ? r->size
                       : VESK_ES_JSON_READER_REPLY_MAX / VESK_ES_JSON_READER_HIT_MAX;
    r->ctx.limit = pages * VESK_ES_JSON_READER_HIT_MAX;
    CURLcode res;
    if (r->paging == vesk_es_paging::after) {
        r->body = after_body(r);
        if (r->body == nullptr)
            return vesk_grc_from_errno(ENOMEM);
        res = curl_easy_setopt(r->curl, CURLOPT_URL, r->url_pfx);
        if (res == CURLE_OK)
            res = curl_easy_setopt(r->curl, CURLOPT_HTTPHEADER, r->headers);
        if (res == CURLE_OK)
            res = curl_easy_setopt(r->curl, CURLOPT_POSTFIELDS, r->body);
    } else {
        if (asprintf(&r->url, "%s%zu", r->url_pfx, r->idx) < 0) {
            r->url = nullptr;
            return vesk_grc_from_errno(ENOMEM);
        }
        res = curl_easy_setopt(r->curl, CURLOPT_URL, r->url);
    }
    if (res == CURLE_OK)
        res = curl_easy_setopt(r->curl, CURLOPT_WRITEDATA, &r->ctx);
    if (res != CURLE_OK)
        return vesk_grc_from_curl(res);
    if (curl_multi_add_handle(r->multi, r->curl) != CURLM_OK)
        return vesk_grc_from_curl(CURLE_OUT_OF_MEMORY);
    r->busy = true;
    return 0;
}

// Waits until curl has something to do, or a signal came (the errno-range
// EINTR code, only with a wait mask).
vesk_grc wait_network(vesk_es_json_reader *r)
{
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    int maxfd = -1;
    long timeout_ms = -1;
    if (curl_multi_fdset(r->multi, &rd, &wr, &ex, &maxfd) != CURLM_OK ||
        curl_multi_timeout(r->multi, &timeout_ms) != CURLM_OK)
        return vesk_grc_from_curl(CURLE_OUT_OF_MEMORY);
    // Without a descriptor curl is busy elsewhere (resolving): look again soon.
    long limit_ms = maxfd < 0 ? 100 : 1000;
    if (timeout_ms < 0 || timeout_ms > limit_ms)
        timeout_ms = limit_ms;
    struct timespec wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
    if (pselect(maxfd + 1, &rd, &wr, &ex, &wait, r->wait_mask) < 0) {
        if (errno == EINTR && r->wait_mask == nullptr)
            return 0;
        return vesk_grc_errno();
    }
    return 0;
}

// Runs the request until it ends; its result.
vesk_grc run_request(vesk_es_json_reader *r, CURLcode *pres)
{
    for (;;) {
        int running = 0;
        if (curl_multi_perform(r->multi, &running) != CURLM_OK)
            return vesk_grc_from_curl(CURLE_OUT_OF_MEMORY);
        int left = 0;
        for (CURLMsg *msg; (msg = curl_multi_info_read(r->multi, &left)) != nullptr;) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == r->curl) {
                *pres = msg->data.result;
                return 0;
            }
        }
        if (running == 0) {
            *pres = CURLE_GOT_NOTHING;
            return 0;
        }
        vesk_grc grc = wait_network(r);
        if (grc != 0)
            return grc;
    }
}

// Why a body that the scan refused is no page: json-c's error where json-c
// refuses it too, otherwise (cut short, or JSON that json-c alone takes) an
// invalid reply.
vesk_grc refused_body(vesk_es_json_reader *r)
{
    // The body is within the reply limit, far below INT_MAX.
    json_tokener_reset(r->tok);
    json_object_put(json_tokener_parse_ex(r->tok, r->reply.data, static_cast<int>(r->reply.len)));
    json_tokener_error jerr = json_tokener_get_error(r->tok);
    if (jerr != json_tokener_success && jerr != json_tokener_continue)
        return vesk_grc_from(&vesk_grc_range_json, jerr);
    return VESK_RC_ES_JSON_READER_REPLY_INVALID;
}

// Takes the body received as the page that starts at idx: its hits are
// located in one checking pass, and each hit's source is parsed only when
// its message is read, so that a message's tree is built and freed while
// the player uses it.
vesk_grc take_page(vesk_es_json_reader *r)
{
    const reply_buf &b = r->reply;
    bool text_seen = false;
    for (size_t i = 0; !text_seen && i < b.len; i++)
        text_seen = !is_space(b.data[i]);
    if (!text_seen) {
        // An empty body is an empty page.
        r->array_idx = r->idx;
        return 0;
    }
    bool nomem = false;
    vesk_es_hits_scan scan = r->hits.scan(b.data, b.len, r->size, &nomem);
    if (nomem)
        return vesk_grc_from_errno(ENOMEM);
    if (scan == vesk_es_hits_scan::bad)
        return refused_body(r);
    if (scan != vesk_es_hits_scan::ok)
        return VESK_RC_ES_JSON_READER_REPLY_INVALID;
    // A server that sends more than a page is not followed beyond it (the
    // scan kept no more).
    r->array_len = r->hits.count();
    r->array_idx = r->idx;
    return 0;
}

// Fetches the page of messages that starts at idx.  A signal leaves the
// request running; the next call goes on with it.
vesk_grc refill_array(vesk_es_json_reader *r)
{
    if (!r->busy) {
        drop_page(r);
        vesk_grc grc = start_request(r);
        if (grc != 0) {
            end_request(r);
            return grc;
        }
    }
    CURLcode res = CURLE_OK;
    vesk_grc grc = run_request(r, &res);
    if (grc == vesk_grc_from_errno(EINTR))
        return grc;
    request_ctx ctx = r->ctx;
    end_request(r);
    if (grc != 0)
        return grc;
    if (res != CURLE_OK) {
        if (res == CURLE_WRITE_ERROR && ctx.too_big)
            return vesk_grc_from_errno(EMSGSIZE);
        if (res == CURLE_WRITE_ERROR && ctx.nomem)
            return vesk_grc_from_errno(ENOMEM);
        if (res == CURLE_HTTP_RETURNED_ERROR)
            curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &r->http_status);
        return vesk_grc_from_curl(res);
    }
    return take_page(r);
}

}  // namespace

vesk_grc vesk_es_json_reader::read(json_object **pobj)
{
    vesk_es_json_reader *r = this;
    r->last_loc = r->idx;
    if (r->idx >= r->array_idx + r->array_len) {
        vesk_grc grc = refill_array(r);
        if (grc != 0)
            return grc;
    }
    if (r->idx >= r->array_idx + r->array_len) {
        *pobj = nullptr;
        return 0;
    }
    const vesk_es_hit &hit = r->hits[r->idx - r->array_idx];
    vesk_json_ref source;
    if (hit.object && hit.len <= INT_MAX) {
        // The scan has checked the bytes; json-c builds the tree.
        json_tokener_reset(r->tok);
        source = vesk_json_ref(
            json_tokener_parse_ex(r->tok, r->reply.data + hit.off, static_cast<int>(hit.len)));
        json_tokener_error jerr = json_tokener_get_error(r->tok);
        if (jerr != json_tokener_success && jerr != json_tokener_continue) {
            r->idx++;
            return vesk_grc_from(&vesk_grc_range_json, jerr);
        }
    }
    json_object *id_obj = nullptr;
    if (!json_object_is_type(source.get(), json_type_object) ||
        json_tokener_get_parse_end(r->tok) != hit.len ||
        !json_object_object_get_ex(source.get(), "id", &id_obj) ||
        !json_object_is_type(id_obj, json_type_int) || json_object_get_int64(id_obj) < 0) {
        r->idx++;
        return VESK_RC_ES_JSON_READER_REPLY_INVALID;
    }
    int64_t sid = json_object_get_int64(id_obj);
    uint64_t id = sid == INT64_MAX ? json_object_get_uint64(id_obj) : static_cast<uint64_t>(sid);
    if (r->idx != 0 && id > r->last_id && id - r->last_id > 1) {
        // A message is missing (not indexed yet, or lost): wait for it.
        r->array_len = r->idx - r->array_idx;
        *pobj = nullptr;
        return 0;
    }
    r->idx++;
    r->last_id = static_cast<size_t>(id);
    // The caller's reference is the only one, so the tree is freed as soon
    // as the caller is done with it, while it is still in the cache.
    *pobj = source.release();
    return 0;
}

vesk_es_json_reader::~vesk_es_json_reader()
{
    release(this);
}

bool vesk_es_json_reader_base_url_is_valid(const char *url)
{
    return url != nullptr && strpbrk(url, "?#") == nullptr;
}

vesk_grc vesk_es_json_reader_open(vesk_json_reader_ptr *preader,
                                  const vesk_es_json_reader_params *params)
{
    std::unique_ptr<vesk_es_json_reader> reader(new (std::nothrow) vesk_es_json_reader);
    if (!reader)
        return vesk_grc_from_errno(ENOMEM);
    vesk_grc grc = es_init(reader.get(), params);
    if (grc != 0)
        return grc;
    *preader = std::move(reader);
    return 0;
}

vesk_grc vesk_es_json_reader_create(vesk_json_reader_ptr *preader, const char *base_url,
                                    const char *query, size_t size, bool verbose)
{
    vesk_es_json_reader_params params = {};
    params.base_url = base_url;
    params.query = query;
    params.size = size;
    params.verbose = verbose;
    params.paging = vesk_es_paging::from;
    return vesk_es_json_reader_open(preader, &params);
}
