// Error stack: pushing, joining, printing and destroying messages.
#include "lib/errs.h"

#include <cstdlib>
#include <cstring>

namespace {

char vesk_errs_nomem_text[] = "Failed allocating memory for the error stack, messages discarded";

vesk_errs_alloc_fn vesk_errs_alloc = malloc;

// Replaces the whole stack with the constant out-of-memory node.
void vesk_errs_collapse(vesk_errs **perrs)
{
    vesk_errs_destroy(perrs);
    *perrs = &vesk_errs_nomem;
}

// Pushes a node holding msg (already allocated with vesk_errs_alloc, or null
// when making it failed), collapsing the stack when anything is missing.
void vesk_errs_push_msg(vesk_errs **perrs, char *msg)
{
    vesk_errs *node = nullptr;
    if (msg != nullptr)
        node = static_cast<vesk_errs *>(vesk_errs_alloc(sizeof(*node)));
    if (node == nullptr) {
        free(msg);
        vesk_errs_collapse(perrs);
        return;
    }
    node->next = *perrs;
    node->msg = msg;
    *perrs = node;
}

}  // namespace

vesk_errs vesk_errs_nomem = {nullptr, vesk_errs_nomem_text};

vesk_errs_alloc_fn vesk_errs_set_alloc(vesk_errs_alloc_fn fn)
{
    vesk_errs_alloc_fn old = vesk_errs_alloc;
    vesk_errs_alloc = fn != nullptr ? fn : malloc;
    return old;
}

void vesk_errs_pushs(vesk_errs **perrs, const char *text)
{
    if (perrs == nullptr)
        return;
    size_t size = strlen(text) + 1;
    char *msg = static_cast<char *>(vesk_errs_alloc(size));
    if (msg != nullptr)
        memcpy(msg, text, size);
    vesk_errs_push_msg(perrs, msg);
}

void vesk_errs_pushc(vesk_errs **perrs, vesk_grc grc)
{
    vesk_errs_pushs(perrs, vesk_grc_strerror(grc));
}

void vesk_errs_pushvf(vesk_errs **perrs, const char *fmt, va_list ap)
{
    if (perrs == nullptr)
        return;
    char *msg = nullptr;
    va_list measure;
    va_copy(measure, ap);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len >= 0) {
        msg = static_cast<char *>(vesk_errs_alloc(static_cast<size_t>(len) + 1));
        if (msg != nullptr) {
            va_list fill;
            va_copy(fill, ap);
            vsnprintf(msg, static_cast<size_t>(len) + 1, fmt, fill);
            va_end(fill);
        }
    }
    vesk_errs_push_msg(perrs, msg);
}

void vesk_errs_pushf(vesk_errs **perrs, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vesk_errs_pushvf(perrs, fmt, ap);
    va_end(ap);
}

vesk_grc vesk_errs_fail(vesk_errs **perrs, vesk_grc grc, const char *fmt, ...)
{
    vesk_errs_pushc(perrs, grc);
    va_list ap;
    va_start(ap, fmt);
    vesk_errs_pushvf(perrs, fmt, ap);
    va_end(ap);
    return grc;
}

void vesk_errs_push(vesk_errs **perrs, vesk_errs *other)
{
    if (perrs == nullptr) {
        vesk_errs_destroy(&other);
        return;
    }
    if (other == nullptr)
        return;
    vesk_errs *bottom = other;
    while (bottom->next != nullptr)
        bottom = bottom->next;
    if (bottom == &vesk_errs_nomem)
        vesk_errs_destroy(perrs);  // the constant node cannot link to them
    else
        bottom->next = *perrs;
    *perrs = other;
}

// The stack links newest to oldest, so each line walks down to its node;
// stacks are a handful of messages, and printing needs no memory.
int vesk_errs_print(FILE *stream, const vesk_errs *errs)
{
    size_t count = 0;
    for (const vesk_errs *node = errs; node != nullptr; node = node->next)
        count++;
    int total = 0;
    for (size_t depth = count; depth > 0; depth--) {
        const vesk_errs *node = errs;
        for (size_t i = 1; i < depth; i++)
            node = node->next;
        int rc = fprintf(stream, "%s\n", node->msg);
        if (rc < 0)
            return rc;
        total += rc;
    }
    return total;
}

void vesk_errs_destroy(vesk_errs **perrs)
{
    if (perrs == nullptr)
        return;
    vesk_errs *node = *perrs;
    while (node != nullptr) {
        vesk_errs *next = node->next;
        if (node != &vesk_errs_nomem) {
            free(node->msg);
            free(node);
        }
        node = next;
    }
    *perrs = nullptr;
}
