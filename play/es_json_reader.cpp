// The Elasticsearch reader: log messages paged through an Elasticsearch URI search.
#include "play/es_json_reader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/curl_misc.h"
#include "lib/json_misc.h"
#include "lib/misc.h"
#include "lib/rc.h"

namespace {

struct vesk_es_json_reader {
    vesk_json_reader reader;  // generic header, first
    CURL *curl;               // the HTTP client, owned
    char *url_pfx;            // request URL up to and including "from=" (malloc'd)
    size_t size;              // page size
    json_tokener *tok;        // parses reply bodies, owned
    json_object *array;       // hit list of the current page (one reference), or null
    size_t array_idx;         // message index of the first element of array
    size_t array_len;         // usable elements of array
    size_t idx;               // index of the next message to return, from 0
    size_t last_id;           // "id" of the message returned last
};

// What the write callback works on during one request.
struct request_ctx {
    json_tokener *tok;  // the reader's tokener, reset for the request
    int jerr;           // tokener error that made the callback refuse, or 0
    bool text_seen;     // the body held something besides white space
    bool done;          // a complete value has been parsed
    json_object *obj;   // that value (one reference), or null
};

vesk_es_json_reader *self(vesk_json_reader *reader)
{
    return reinterpret_cast<vesk_es_json_reader *>(reader);
}

const vesk_es_json_reader *self(const vesk_json_reader *reader)
{
    return reinterpret_cast<const vesk_es_json_reader *>(reader);
}

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t write_cb(char *data, size_t size, size_t nmemb, void *userdata)
{
    request_ctx *ctx = static_cast<request_ctx *>(userdata);
    size_t len = size * nmemb;
    if (len == 0 || ctx->done || len > INT_MAX)
        return 0;
    for (size_t i = 0; !ctx->text_seen && i < len; i++)
        ctx->text_seen = !is_space(data[i]);
    json_object *obj = json_tokener_parse_ex(ctx->tok, data, static_cast<int>(len));
    json_tokener_error jerr = json_tokener_get_error(ctx->tok);
    if (jerr == json_tokener_success) {
        ctx->obj = obj;
        ctx->done = true;
        return len;
    }
    if (jerr == json_tokener_continue)
        return len;
    ctx->jerr = jerr;
    return 0;
}

// Verbose output like libcurl's own, but with credentials masked.
int debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    const char *prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0;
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
                fprintf(stderr, "%s%.*s %.*s [hidden]\n", prefix, static_cast<int>(name_len),
                        data, static_cast<int>(scheme_end - value), value);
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
    json_object_put(r->array);
    r->array = nullptr;
    r->array_len = 0;
}

void release(vesk_es_json_reader *r)
{
    drop_page(r);
    if (r->tok != nullptr)
        json_tokener_free(r->tok);
    r->tok = nullptr;
    free(r->url_pfx);
    r->url_pfx = nullptr;
    if (r->curl != nullptr)
        curl_easy_cleanup(r->curl);
    r->curl = nullptr;
}

vesk_grc set_options(CURL *curl, bool verbose)
{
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
    // A connection that stalls for a minute fails the request rather than
    // hanging the player for good.
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    if (res == CURLE_OK && verbose)
        res = setopt_tolerant(curl, CURLOPT_DEBUGFUNCTION, debug_cb);
    if (res == CURLE_OK)
        res = setopt_tolerant(curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
    return vesk_grc_from_curl(res);
}

vesk_grc es_init(vesk_json_reader *reader, va_list ap)
{
    vesk_es_json_reader *r = self(reader);
    const char *base_url = va_arg(ap, const char *);
    const char *query = va_arg(ap, const char *);
    size_t size = va_arg(ap, size_t);
    bool verbose = va_arg(ap, int) != 0;

    r->curl = curl_easy_init();
    if (r->curl == nullptr)
        return VESK_RC_ES_JSON_READER_CURL_INIT_FAILED;
    vesk_grc grc = set_options(r->curl, verbose);
    if (grc != 0) {
        release(r);
        return grc;
    }
    vesk_curl_str query_esc(curl_easy_escape(r->curl, query, 0));
    vesk_curl_str sort_esc(curl_easy_escape(r->curl, "id:asc", 0));
    if (!query_esc || !sort_esc ||
        asprintf(&r->url_pfx, "%s?q=%s&sort=%s&size=%zu&from=", base_url, query_esc.get(),
                 sort_esc.get(), size) < 0) {
        r->url_pfx = nullptr;
        release(r);
        return vesk_grc_from_errno(ENOMEM);
    }
    r->size = size;
    r->tok = json_tokener_new();
    if (r->tok == nullptr) {
        release(r);
        return vesk_grc_from_errno(ENOMEM);
    }
    return 0;
}

bool es_is_valid(const vesk_json_reader *reader)
{
    const vesk_es_json_reader *r = self(reader);
    return r->curl != nullptr && r->url_pfx != nullptr && r->tok != nullptr && r->size != 0 &&
           (r->array != nullptr || r->array_len == 0) && r->array_idx <= r->idx &&
           r->idx <= r->array_idx + r->size;
}

size_t es_loc_get(const vesk_json_reader *reader)
{
    return self(reader)->idx;
}

char *es_loc_fmt(const vesk_json_reader *, size_t loc)
{
    char *text = nullptr;
    if (asprintf(&text, "message #%zu", loc) < 0)
        return nullptr;
    return text;
}

// Fetches the page of messages that starts at idx.
vesk_grc refill_array(vesk_es_json_reader *r)
{
    drop_page(r);

    char *url_text = nullptr;
    if (asprintf(&url_text, "%s%zu", r->url_pfx, r->idx) < 0)
        return vesk_grc_from_errno(ENOMEM);
    vesk_cstr url(url_text);
    request_ctx ctx = {r->tok, 0, false, false, nullptr};
    json_tokener_reset(r->tok);
    CURLcode res = curl_easy_setopt(r->curl, CURLOPT_URL, url.get());
    if (res == CURLE_OK)
        res = curl_easy_setopt(r->curl, CURLOPT_WRITEDATA, &ctx);
    if (res != CURLE_OK)
        return vesk_grc_from_curl(res);
    res = curl_easy_perform(r->curl);
    vesk_json_ref reply(ctx.obj);
    if (res != CURLE_OK) {
        if (res == CURLE_WRITE_ERROR && ctx.jerr != 0)
            return vesk_grc_from(&vesk_grc_range_json, ctx.jerr);
        return vesk_grc_from_curl(res);
    }
    if (!ctx.done) {
        // A body cut short inside a value is not an empty page.
        if (ctx.text_seen)
            return VESK_RC_ES_JSON_READER_REPLY_INVALID;
        r->array_idx = r->idx;
        return 0;
    }
    json_object *outer = nullptr, *hits = nullptr;
    if (!json_object_is_type(reply.get(), json_type_object) ||
        !json_object_object_get_ex(reply.get(), "hits", &outer) ||
        !json_object_is_type(outer, json_type_object) ||
        !json_object_object_get_ex(outer, "hits", &hits) ||
        !json_object_is_type(hits, json_type_array))
        return VESK_RC_ES_JSON_READER_REPLY_INVALID;
    r->array = json_object_get(hits);
    r->array_len = json_object_array_length(hits);
    // A server that sends more than a page is not followed beyond it.
    if (r->array_len > r->size)
        r->array_len = r->size;
    r->array_idx = r->idx;
    return 0;
}

vesk_grc es_read(vesk_json_reader *reader, json_object **pobj)
{
    vesk_es_json_reader *r = self(reader);
    if (r->idx >= r->array_idx + r->array_len) {
        vesk_grc grc = refill_array(r);
        if (grc != 0)
            return grc;
    }
    if (r->idx >= r->array_idx + r->array_len) {
        *pobj = nullptr;
        return 0;
    }
    json_object *hit = json_object_array_get_idx(r->array, r->idx - r->array_idx);
    json_object *source = nullptr, *id_obj = nullptr;
    if (!json_object_is_type(hit, json_type_object) ||
        !json_object_object_get_ex(hit, "_source", &source) ||
        !json_object_is_type(source, json_type_object) ||
        !json_object_object_get_ex(source, "id", &id_obj) ||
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
    *pobj = json_object_get(source);
    return 0;
}

void es_cleanup(vesk_json_reader *reader)
{
    release(self(reader));
}

} // namespace

const vesk_json_reader_type vesk_es_json_reader_type = {
    .size = sizeof(vesk_es_json_reader),
    .init = es_init,
    .is_valid = es_is_valid,
    .loc_get = es_loc_get,
    .loc_fmt = es_loc_fmt,
    .read = es_read,
    .cleanup = es_cleanup,
};

bool vesk_es_json_reader_base_url_is_valid(const char *url)
{
    return url != nullptr && strpbrk(url, "?#") == nullptr;
}

vesk_grc vesk_es_json_reader_create(vesk_json_reader **preader, const char *base_url,
                                    const char *query, size_t size, bool verbose)
{
    return vesk_json_reader_create(preader, &vesk_es_json_reader_type, base_url, query, size,
                                   verbose);
}
