// Log readers: the default location texts.
#include "play/json_reader.h"

#include <cstdio>
#include <cstring>

// Supplies the stock location texts, both malloc'd because strdup and asprintf allocate them, with
// null returned when that allocation fails.
vesk_cstr vesk_json_reader::loc_fmt(size_t loc) const
{
    (void)loc;
    return vesk_cstr(strdup("unknown location"));
}

vesk_cstr vesk_json_reader_loc_text(size_t loc)
{
    char *text = nullptr;
    if (asprintf(&text, "location %zu", loc) < 0)
        return nullptr;
    return vesk_cstr(text);
}
