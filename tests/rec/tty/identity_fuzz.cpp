// Fuzz target for the readers of the identity files: boot ID, process status, session ID.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/grc.h"
#include "rec/session.h"

namespace {

// A memory file holding data; its path goes through /proc.
struct MemFile {
    // Must stay open for as long as path is in use, since the /proc entry exists only while the
    // descriptor does.
    int fd;
    char path[64];
    MemFile(const uint8_t *data, size_t size)
    {
        fd = memfd_create("identity", MFD_CLOEXEC);
        // A short write aborts, as the reader would otherwise see other bytes than the fuzzer
        // chose. A size of 0 passes and leaves an empty file.
        if (fd < 0 || write(fd, data, size) != (ssize_t)size)
            abort();
        // Opening this path gives a new file offset, so a reader starts at byte 0 although the
        // write has moved the offset of fd.
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    ~MemFile() { close(fd); }
};

const uint8_t good_boot[] = "01234567-89ab-cdef-0123-456789abcdef\n";
const uint8_t good_stat[] = "1 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n";

// id is boot hex digits, "-", hex, "-", hex, shorter than 256.
bool id_is_well_formed(const char *id)
{
    size_t len = strlen(id);
    if (len > 255)
        return false;
    int dashes = 0;
    bool digit_after_dash = true;
    for (size_t i = 0; i < len; i++) {
        if (id[i] == '-') {
            // Refuses two dashes in a row: "ab--5" stops here, "ab-1234-" fails at the final
            // return, and "ab-1234-5" passes with two dashes.
            if (!digit_after_dash)
                return false;
            dashes++;
            digit_after_dash = false;
        } else if (isxdigit((unsigned char)id[i])) {
            digit_after_dash = true;
        } else {
            return false;
        }
    }
    return dashes == 2 && digit_after_dash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the reader and the rest is the file's content: 0 fuzzes the boot ID, 1
    // the process status, 2 the session ID. A first byte of 5 gives 2.
    uint8_t which = data[0] % 3;
    MemFile file(data + 1, size - 1);
    if (which == 2) {
        uint32_t id = 0;
        vesk_grc grc = vesk_session_get_id_from(file.path, &id);
        if (!vesk_grc_is_valid(grc))
            abort();
        return 0;
    }
    // The - 1 leaves out the terminating zero of the literal.
    MemFile boot(good_boot, sizeof(good_boot) - 1);
    MemFile stat(good_stat, sizeof(good_stat) - 1);
    vesk_errs *errs = nullptr;
    char *id = nullptr;
    vesk_grc grc = vesk_rec_format_id(&errs, &id, which == 0 ? file.path : boot.path, 0x1234,
                                      which == 1 ? file.path : stat.path);
    // Success must give an ID and no messages; failure must give no ID, at least one message and a
    // valid code.
    if (grc == 0) {
        if (id == nullptr || !id_is_well_formed(id) || errs != nullptr)
            abort();
    } else if (id != nullptr || errs == nullptr || !vesk_grc_is_valid(grc)) {
        abort();
    }
    free(id);
    vesk_errs_destroy(&errs);
    return 0;
}
