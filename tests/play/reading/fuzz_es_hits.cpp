// Fuzz target of the search reply's hit scan: any bytes scanned without crash, and what it takes agrees with json-c.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>

#include "lib/json_misc.h"
#include "play/es_hits.h"

namespace {

// Parses body[0, len) as json-c does into *pobj (JSON null: null); false
// when json-c refuses it or finds more than white space after it.
bool parse_whole(json_tokener *tok, const char *body, size_t len, vesk_json_ref *pobj)
{
    json_tokener_reset(tok);
    pobj->reset(json_tokener_parse_ex(tok, body, static_cast<int>(len)));
    if (json_tokener_get_error(tok) == json_tokener_continue) {
        // A number at the very end waits for its end.
        pobj->reset(json_tokener_parse_ex(tok, " ", 1));
        return json_tokener_get_error(tok) == json_tokener_success;
    }
    if (json_tokener_get_error(tok) != json_tokener_success)
        return false;
    for (size_t i = json_tokener_get_parse_end(tok); i < len; i++)
        if (strchr(" \t\n\r", body[i]) == nullptr || body[i] == '\0')
            return false;
    return true;
}

}  // namespace

// The first byte picks how many hits are kept (0 to 15); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return 0;
    size_t max = data[0] % 16;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    vesk_es_hits hits;
    bool nomem = false;
    vesk_es_hits_scan scan = hits.scan(body, len, max, &nomem);
    if (nomem)
        abort();
    if (scan != vesk_es_hits_scan::ok) {
        if (hits.count() != 0)
            abort();
        return 0;
    }
    // Strict JSON is JSON to json-c too, and the hits located are the
    // elements of its "hits"."hits", each "_source" the same value.
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        abort();
    vesk_json_ref reply;
    json_object *outer = nullptr, *list = nullptr;
    if (!parse_whole(tok, body, len, &reply) ||
        !json_object_object_get_ex(reply.get(), "hits", &outer) ||
        !json_object_object_get_ex(outer, "hits", &list) ||
        !json_object_is_type(list, json_type_array))
        abort();
    size_t want = json_object_array_length(list);
    if (hits.count() != (want < max ? want : max))
        abort();
    for (size_t i = 0; i < hits.count(); i++) {
        const vesk_es_hit &hit = hits[i];
        json_object *element = json_object_array_get_idx(list, i);
        json_object *source = nullptr;
        bool has = json_object_is_type(element, json_type_object) &&
                   json_object_object_get_ex(element, "_source", &source);
        if (hit.off > len || hit.len > len - hit.off || has != (hit.len != 0) ||
            (has && hit.object != json_object_is_type(source, json_type_object)))
            abort();
        if (!has)
            continue;
        vesk_json_ref got;
        if (!parse_whole(tok, body + hit.off, hit.len, &got) ||
            !json_object_equal(got.get(), source))
            abort();
    }
    json_tokener_free(tok);
    return 0;
}
