// JSON helpers over json-c: overlay, whole-file parsing and dotted paths.
#include "lib/json_misc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/misc.h"

namespace {

const vesk_grc vesk_json_nomem = vesk_grc_from_errno(ENOMEM);

// Overlay into a fresh reference (null for "absent"); 0 or an errno code.
vesk_grc vesk_json_overlay_new(vesk_json_ref *out, json_object *lower, json_object *upper);

vesk_grc vesk_json_overlay_array(vesk_json_ref *out, json_object *upper)
{
    vesk_json_ref array(json_object_new_array());
    if (!array)
        return vesk_json_nomem;
    size_t len = json_object_array_length(upper);
    for (size_t i = 0; i < len; i++) {
        vesk_json_ref item;
        vesk_grc grc = vesk_json_overlay_new(&item, nullptr, json_object_array_get_idx(upper, i));
        if (grc != 0)
            return grc;
        if (json_object_array_add(array.get(), item.get()) != 0)
            return vesk_json_nomem;
        item.release();  // the array holds it now
    }
    *out = std::move(array);
    return 0;
}

// Adds a fresh overlay of upper on lower under key.
vesk_grc vesk_json_overlay_member(json_object *object, const char *key, json_object *lower,
                                  json_object *upper)
{
    vesk_json_ref value;
    vesk_grc grc = vesk_json_overlay_new(&value, lower, upper);
    if (grc != 0)
        return grc;
    if (json_object_object_add(object, key, value.get()) != 0)
        return vesk_json_nomem;
    value.release();
    return 0;
}

vesk_grc vesk_json_overlay_object(vesk_json_ref *out, json_object *lower, json_object *upper)
{
    vesk_json_ref object(json_object_new_object());
    if (!object)
        return vesk_json_nomem;
    bool lower_is_object = json_object_is_type(lower, json_type_object);
    if (lower_is_object) {
        json_object_object_foreach(lower, key, value)
        {
            if (json_object_object_get_ex(upper, key, nullptr))
                continue;
            vesk_grc grc = vesk_json_overlay_member(object.get(), key, nullptr, value);
            if (grc != 0)
                return grc;
        }
    }
    json_object_object_foreach(upper, key, value)
    {
        json_object *below = nullptr;
        if (lower_is_object)
            json_object_object_get_ex(lower, key, &below);
        vesk_grc grc = vesk_json_overlay_member(object.get(), key, below, value);
        if (grc != 0)
            return grc;
    }
    *out = std::move(object);
    return 0;
}

vesk_grc vesk_json_overlay_new(vesk_json_ref *out, json_object *lower, json_object *upper)
{
    switch (json_object_get_type(upper)) {
    case json_type_array: return vesk_json_overlay_array(out, upper);
    case json_type_object: return vesk_json_overlay_object(out, lower, upper);
    case json_type_null:
        if (lower == nullptr) {
            out->reset();
            return 0;
        }
        return vesk_json_overlay_new(out, nullptr, lower);
    default: *out = vesk_json_ref::share(upper); return 0;
    }
}

// Reads the whole descriptor into a zero-terminated malloc'd buffer.
vesk_grc vesk_json_read_all(int fd, vesk_cstr *pbuf)
{
    size_t size = 2048;
    size_t len = 0;
    vesk_cstr buf(static_cast<char *>(malloc(size)));
    if (!buf)
        return vesk_grc_errno();
    for (;;) {
        ssize_t got = read(fd, buf.get() + len, size - len - 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return vesk_grc_errno();
        }
        if (got == 0)
            break;
        len += static_cast<size_t>(got);
        if (len > size / 2) {
            char *bigger = static_cast<char *>(realloc(buf.get(), size * 2));
            if (bigger == nullptr)
                return vesk_grc_errno();
            buf.release();
            buf.reset(bigger);
            size *= 2;
        }
    }
    buf.get()[len] = '\0';
    *pbuf = std::move(buf);
    return 0;
}

// Skips the white space and comments that json-c's tokener accepts between
// tokens.
const char *vesk_json_skip_filler(const char *p)
{
    for (;;) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            p++;
        } else if (p[0] == '/' && p[1] == '/') {
            while (*p != '\0' && *p != '\n')
                p++;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *end = strstr(p + 2, "*/");
            if (end == nullptr)
                return p;  // an unterminated comment is left as content
            p = end + 2;
        } else {
            return p;
        }
    }
}

}  // namespace

vesk_grc vesk_json_object_from_str(json_object **pobj, const char *text)
{
    size_t len = strlen(text);
    if (len >= INT_MAX)
        return vesk_grc_from(&vesk_grc_range_json, json_tokener_error_size);
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return vesk_json_nomem;
    // The terminating zero is part of the input: it ends a number or a
    // literal at the very end of the text.
    vesk_json_ref obj(json_tokener_parse_ex(tok, text, static_cast<int>(len + 1)));
    json_tokener_error error = json_tokener_get_error(tok);
    size_t end = json_tokener_get_parse_end(tok);
    if (error == json_tokener_continue)
        error = json_tokener_error_parse_eof;  // the text ended inside the value
    else if (error == json_tokener_success && end < len &&
             *vesk_json_skip_filler(text + end) != '\0')
        error = json_tokener_error_parse_unexpected;
    json_tokener_free(tok);
    if (error != json_tokener_success)
        return vesk_grc_from(&vesk_grc_range_json, error);
    *pobj = obj.release();
    return 0;
}

vesk_grc vesk_json_overlay(json_object **presult, json_object *lower, json_object *upper)
{
    vesk_json_ref result;
    vesk_grc grc = vesk_json_overlay_new(&result, lower, upper);
    if (grc != 0)
        return grc;
    json_object_put(*presult);
    *presult = result.release();
    return 0;
}

vesk_grc vesk_json_object_from_file(json_object **pobj, const char *path)
{
    vesk_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return vesk_grc_errno();
    vesk_cstr text;
    vesk_grc grc = vesk_json_read_all(fd.get(), &text);
    if (grc != 0)
        return grc;
    return vesk_json_object_from_str(pobj, text.get());
}

vesk_grc vesk_json_object_object_get_path(json_object *obj, const char *path, json_object **pvalue,
                                          bool *pfound)
{
    vesk_cstr copy(strdup(path));
    if (!copy)
        return vesk_grc_errno();
    json_object *value = obj;
    bool found = true;
    char *comp = copy.get();
    for (;;) {
        char *dot = strchr(comp, '.');
        if (dot != nullptr)
            *dot = '\0';
        if (!json_object_is_type(value, json_type_object) ||
            !json_object_object_get_ex(value, comp, &value)) {
            found = false;
            value = nullptr;
            break;
        }
        if (dot == nullptr)
            break;
        comp = dot + 1;
    }
    if (pvalue != nullptr)
        *pvalue = value;
    if (pfound != nullptr)
        *pfound = found;
    return 0;
}

vesk_grc vesk_json_object_object_add_path(json_object *obj, const char *path, json_object *value)
{
    vesk_json_ref owned(value);
    vesk_cstr copy(strdup(path));
    if (!copy)
        return vesk_grc_errno();
    json_object *section = obj;
    char *comp = copy.get();
    for (char *dot; (dot = strchr(comp, '.')) != nullptr; comp = dot + 1) {
        *dot = '\0';
        json_object *next = nullptr;
        if (!json_object_object_get_ex(section, comp, &next) ||
            !json_object_is_type(next, json_type_object)) {
            vesk_json_ref created(json_object_new_object());
            if (!created || json_object_object_add(section, comp, created.get()) != 0)
                return vesk_json_nomem;
            next = created.release();
        }
        section = next;
    }
    if (json_object_object_add(section, comp, owned.get()) != 0)
        return vesk_json_nomem;
    owned.release();
    return 0;
}

json_object *vesk_json_member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (obj == nullptr || !json_object_object_get_ex(obj, key, &value))
        return nullptr;
    return value;
}

bool vesk_json_member_flag(json_object *obj, const char *key)
{
    json_object *value = vesk_json_member(obj, key);
    return value != nullptr && json_object_get_boolean(value);
}

std::optional<bool> vesk_json_member_bool(json_object *obj, const char *key)
{
    json_object *value = vesk_json_member(obj, key);
    if (value == nullptr)
        return std::nullopt;
    return json_object_get_boolean(value) != 0;
}

std::optional<int64_t> vesk_json_member_int(json_object *obj, const char *key)
{
    json_object *value = vesk_json_member(obj, key);
    if (value == nullptr)
        return std::nullopt;
    return json_object_get_int64(value);
}

const char *vesk_json_member_text(json_object *obj, const char *key)
{
    json_object *value = vesk_json_member(obj, key);
    return value != nullptr ? json_object_get_string(value) : nullptr;
}
