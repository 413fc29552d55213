// Log readers: the abstract interface that yields one parsed JSON log message at a time.
#include "play/json_reader.h"

#include <cstdio>
#include <cstring>

#include "lib/misc.h"

bool vesk_json_reader_type_is_valid(const vesk_json_reader_type *type)
{
    return type != nullptr && type->size != 0 && type->init != nullptr &&
           type->read != nullptr && (type->loc_fmt == nullptr || type->loc_get != nullptr);
}

vesk_grc vesk_json_reader_create(vesk_json_reader **preader,
                                 const vesk_json_reader_type *type, ...)
{
    *preader = nullptr;
    va_list ap;
    va_start(ap, type);
    vesk_grc grc = vesk_obj_create(preader, type, ap);
    va_end(ap);
    return grc;
}

bool vesk_json_reader_is_valid(const vesk_json_reader *reader)
{
    return reader != nullptr && vesk_json_reader_type_is_valid(reader->type) &&
           (reader->type->is_valid == nullptr || reader->type->is_valid(reader));
}

size_t vesk_json_reader_loc_get(const vesk_json_reader *reader)
{
    return reader->type->loc_get != nullptr ? reader->type->loc_get(reader) : 0;
}

char *vesk_json_reader_loc_fmt(const vesk_json_reader *reader, size_t loc)
{
    if (reader->type->loc_fmt != nullptr)
        return reader->type->loc_fmt(reader, loc);
    if (reader->type->loc_get == nullptr)
        return strdup("unknown location");
    char *text = nullptr;
    if (asprintf(&text, "location %zu", loc) < 0)
        return nullptr;
    return text;
}

size_t vesk_json_reader_loc_last(const vesk_json_reader *reader, size_t before)
{
    return reader->type->loc_last != nullptr ? reader->type->loc_last(reader) : before;
}

char *vesk_json_reader_err_fmt(const vesk_json_reader *reader)
{
    return reader->type->err_fmt != nullptr ? reader->type->err_fmt(reader) : nullptr;
}

vesk_grc vesk_json_reader_read(vesk_json_reader *reader, json_object **pobj)
{
    return reader->type->read(reader, pobj);
}

void vesk_json_reader_destroy(vesk_json_reader *reader)
{
    vesk_obj_destroy(reader);
}
