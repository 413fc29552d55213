// Packet sources: generic operations dispatching through the type record.
#include "lib/source.h"

#include <cstdio>
#include <cstring>

#include "lib/misc.h"

bool vesk_source_type_is_valid(const vesk_source_type *type)
{
    return type != nullptr && type->size != 0 && type->init != nullptr &&
           type->read != nullptr && (type->loc_fmt == nullptr || type->loc_get != nullptr);
}

vesk_grc vesk_source_create(vesk_source **psource, const vesk_source_type *type, ...)
{
    va_list ap;
    va_start(ap, type);
    vesk_grc grc = vesk_obj_create(psource, type, ap);
    va_end(ap);
    return grc;
}

bool vesk_source_is_valid(const vesk_source *source)
{
    return source != nullptr && vesk_source_type_is_valid(source->type) &&
           (source->type->is_valid == nullptr || source->type->is_valid(source));
}

size_t vesk_source_loc_get(const vesk_source *source)
{
    return source->type->loc_get != nullptr ? source->type->loc_get(source) : 0;
}

char *vesk_source_loc_fmt(const vesk_source *source, size_t loc)
{
    if (source->type->loc_fmt != nullptr)
        return source->type->loc_fmt(source, loc);
    if (source->type->loc_get == nullptr)
        return strdup("unknown location");
    char *text = nullptr;
    if (asprintf(&text, "location %zu", loc) < 0)
        return nullptr;
    return text;
}

vesk_grc vesk_source_read(vesk_source *source, vesk_pkt *pkt)
{
    return source->type->read(source, pkt);
}

void vesk_source_destroy(vesk_source *source)
{
    vesk_obj_destroy(source);
}
