// Fuzz target of the log message parser: any JSON text checked and unpacked without crash or overrun.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "lib/json_misc.h"
#include "lib/time_value.h"
#include "play/json_msg.h"

// The first byte picks the packet buffer size (4 to 67); the rest is the
// message text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    size_t buf_size = 4 + data[0] % 64;
    json_tokener *tok = json_tokener_new();
    vesk_json_ref obj(json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data + 1),
                                            static_cast<int>(size - 1)));
    if (json_tokener_get_error(tok) == json_tokener_continue)
        obj.reset(json_tokener_parse_ex(tok, " ", 1));
    json_tokener_free(tok);

    vesk_json_msg msg;
    if (vesk_json_msg_init(&msg, obj.get()) != 0) {
        if (!vesk_json_msg_is_void(&msg) || !vesk_json_msg_is_valid(&msg))
            abort();
        return 0;
    }
    // Every byte handed out comes from the message's texts or arrays.
    size_t budget = msg.in_txt_len + msg.out_txt_len + json_object_array_length(msg.in_bin_obj) +
                    json_object_array_length(msg.out_bin_obj);
    size_t total = 0;
    struct timespec last = msg.pos;
    uint8_t *buf = static_cast<uint8_t *>(malloc(buf_size));
    for (;;) {
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        vesk_grc grc = vesk_json_msg_read(&msg, &pkt, buf, buf_size);
        if (!vesk_json_msg_is_valid(&msg) || !vesk_pkt_is_valid(&pkt))
            abort();
        if (grc != 0) {
            if (!vesk_pkt_is_void(&pkt))
                abort();
            break;
        }
        if (vesk_pkt_is_void(&pkt))
            break;
        // Time never goes backwards inside a message.
        if (vesk_timespec_cmp(&pkt.timestamp, &last) < 0)
            abort();
        last = pkt.timestamp;
        if (pkt.type == VESK_PKT_IO) {
            if (pkt.data.io.len == 0 || pkt.data.io.len > buf_size || pkt.data.io.buf != buf)
                abort();
            total += pkt.data.io.len;
            if (total > budget)
                abort();
        }
    }
    free(buf);
    vesk_json_msg_cleanup(&msg);
    return 0;
}
