// Error stack: human-readable failure messages, printed oldest first so that
// the output reads from the cause outwards.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "lib/grc.h"

// One message of a stack. A stack is a pointer to its top node (null: empty);
// the functions below take the address of that pointer. A null address means
// "no stack": pushes onto it are ignored.
struct vesk_errs {
    vesk_errs *next;  // the node pushed before this one, or null
    char *msg;        // the message, owned by the node (allocated with the
                      // stack's allocation function, freed with free())
};

// The constant node that replaces a whole stack when memory for a message
// cannot be had: "Failed allocating memory for the error stack, messages
// discarded". It links to nothing, is never freed and is never modified;
// later pushes go on top of it as usual.
extern vesk_errs vesk_errs_nomem;

// Pushes a copy of the text.
void vesk_errs_pushs(vesk_errs **perrs, const char *text);

// Pushes vesk_grc_strerror(grc).
void vesk_errs_pushc(vesk_errs **perrs, vesk_grc grc);

// Pushes the text formatted in the manner of printf.
void vesk_errs_pushf(vesk_errs **perrs, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The same with an argument list already taken (not consumed: a copy is used).
void vesk_errs_pushvf(vesk_errs **perrs, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// The usual failure path: pushes vesk_grc_strerror(grc), then the message
// formatted in the manner of printf, and returns grc, so that a failing step
// reads `return vesk_errs_fail(errs, grc, "Failed opening \"%s\"", path);`.
vesk_grc vesk_errs_fail(vesk_errs **perrs, vesk_grc grc, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Puts the whole stack `other` on top of *perrs, keeping its order, and takes
// over its nodes. With a null perrs the other stack is destroyed. When the
// bottom of `other` is vesk_errs_nomem, the messages of *perrs are lost.
void vesk_errs_push(vesk_errs **perrs, vesk_errs *other);

// Writes the messages oldest first, each followed by a line feed. Returns the
// number of characters written, or the negative result of the first failed
// write. An empty stack writes nothing and returns 0.
int vesk_errs_print(FILE *stream, const vesk_errs *errs);

// Frees every node except vesk_errs_nomem and sets *perrs to null. A null
// perrs is ignored.
void vesk_errs_destroy(vesk_errs **perrs);

// Test seam: the function that allocates messages and nodes (malloc by
// default). Whatever it returns must be freeable by free(); returning null
// simulates lack of memory. Passing null restores malloc. Returns the
// previous function. Only tests call this.
typedef void *(*vesk_errs_alloc_fn)(size_t size);
vesk_errs_alloc_fn vesk_errs_set_alloc(vesk_errs_alloc_fn fn);
