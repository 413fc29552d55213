// The message source: packets unpacked, in order, from the log messages of a log reader.
#include "play/json_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/json_misc.h"
#include "lib/rc.h"
#include "lib/time_value.h"
#include "play/json_msg.h"

namespace {

// The message source; its operations are the functions below.
struct vesk_json_source final : vesk_source {
    ~vesk_json_source() override;
    bool is_valid() const override;
    size_t loc_get() const override;
    vesk_cstr loc_fmt(size_t loc) const override;
    vesk_grc read(vesk_pkt *pkt) override;

    vesk_json_reader_ptr reader;  // where messages come from
    char *hostname = nullptr;     // filters (malloc'd copies, or null)
    bool rec_filter = false;
    char *rec = nullptr;
    char *username = nullptr;
    char *terminal = nullptr;
    uint32_t session_id = 0;     // 0: any session
    bool lax = false;            // IDs need only increase
    bool got_id = false;         // a message has been accepted
    size_t last_id = 0;          // "id" of the last accepted message
    bool got_ts = false;         // a packet has been returned
    struct timespec last_ts {};  // timestamp of the last packet returned
    bool got_window = false;     // a window packet has been returned
    uint16_t last_width = 0;     // size in the last window packet returned
    uint16_t last_height = 0;
    vesk_json_msg msg{};        // message being unpacked, void when none
    uint8_t *io_buf = nullptr;  // data of the I/O packets handed out (malloc'd)
    size_t io_size = 0;         // capacity of io_buf
    size_t msg_loc = 0;         // reader location of msg (where it began)
    bool failed = false;        // the last read failed, at fail_loc
    size_t fail_loc = 0;        // location of the message or item that failed
};

// A malloc'd copy of text in *pcopy (null stays null); false when memory runs out.
bool copy_str(char **pcopy, const char *text)
{
    *pcopy = text != nullptr ? strdup(text) : nullptr;
    return text == nullptr || *pcopy != nullptr;
}

void free_own(vesk_json_source *s)
{
    free(s->hostname);
    free(s->rec);
    free(s->username);
    free(s->terminal);
    free(s->io_buf);
    s->hostname = s->rec = s->username = s->terminal = nullptr;
    s->io_buf = nullptr;
}

vesk_grc src_init(vesk_json_source *s, vesk_json_source_params *params)
{

    bool ok = copy_str(&s->hostname, params->hostname) &&
              (!params->rec_filter || copy_str(&s->rec, params->rec)) &&
              copy_str(&s->username, params->username) && copy_str(&s->terminal, params->terminal);
    if (ok) {
        s->io_buf = static_cast<uint8_t *>(malloc(params->io_size));
        ok = s->io_buf != nullptr;
    }
    if (!ok) {
        free_own(s);
        return vesk_grc_from_errno(ENOMEM);
    }
    s->rec_filter = params->rec_filter;
    s->session_id = params->session_id;
    s->lax = params->lax;
    s->io_size = params->io_size;
    vesk_json_msg_init(&s->msg, nullptr);
    s->reader = std::move(params->reader);
    return 0;
}

}  // namespace

bool vesk_json_source::is_valid() const
{
    const vesk_json_source *s = this;
    return s->reader && s->reader->is_valid() && s->io_buf != nullptr && s->io_size >= 4 &&
           vesk_json_msg_is_valid(&s->msg);
}

size_t vesk_json_source::loc_get() const
{
    const vesk_json_source *s = this;
    if (s->failed)
        return s->fail_loc;
    // A failure still to come from the message being unpacked concerns
    // that message, not the place the reader has moved on to.
    if (!vesk_json_msg_is_void(&s->msg) && !vesk_json_msg_is_done(&s->msg))
        return s->msg_loc;
    return s->reader->loc_get();
}

vesk_cstr vesk_json_source::loc_fmt(size_t loc) const
{
    return reader->loc_fmt(loc);
}

namespace {

bool differs(const char *filter, const char *value)
{
    return filter != nullptr && strcmp(filter, value) != 0;
}

// Reads messages until one passes the filters (msg set) or the reader has
// none now (msg still void).
vesk_grc read_msg(vesk_json_source *s)
{
    for (;;) {
        size_t before = s->reader->loc_get();
        json_object *obj = nullptr;
        vesk_grc grc = s->reader->read(&obj);
        // The reader may have passed lines of other recordings on the way.
        s->msg_loc = s->reader->loc_last(before);
        if (grc != 0 && grc != vesk_grc_from_errno(EINTR)) {
            s->failed = true;
            s->fail_loc = s->msg_loc;
        }
        if (grc != 0)
            return grc;
        if (obj == nullptr)
            return 0;
        vesk_json_ref held(obj);
        grc = vesk_json_msg_init(&s->msg, obj);
        if (grc != 0)
            return grc;

        const vesk_json_msg *m = &s->msg;
        bool skip = differs(s->hostname, m->host) ||
                    (s->rec_filter && ((s->rec == nullptr) != (m->rec == nullptr) ||
                                       (s->rec != nullptr && strcmp(s->rec, m->rec) != 0))) ||
                    differs(s->username, m->user);
        if (!skip && differs(s->terminal, m->term)) {
            vesk_json_msg_cleanup(&s->msg);
            return VESK_RC_JSON_SOURCE_TERM_MISMATCH;
        }
        skip = skip || (s->session_id != 0 && s->session_id != m->session);
        if (!skip)
            return 0;
        vesk_json_msg_cleanup(&s->msg);
    }
}

vesk_grc unpack(vesk_json_source *s, vesk_pkt *pkt);

}  // namespace

vesk_grc vesk_json_source::read(vesk_pkt *pkt)
{
    vesk_json_source *s = this;
    s->failed = false;
    vesk_grc grc = unpack(s, pkt);
    if (grc != 0 && !s->failed && grc != vesk_grc_from_errno(EINTR)) {
        // A failure of the message being unpacked (dropped by now).
        s->failed = true;
        s->fail_loc = s->msg_loc;
    }
    return grc;
}

namespace {

vesk_grc unpack(vesk_json_source *s, vesk_pkt *pkt)
{
    for (;;) {
        if (vesk_json_msg_is_void(&s->msg)) {
            vesk_grc grc = read_msg(s);
            if (grc != 0)
                return grc;
            if (vesk_json_msg_is_void(&s->msg))
                return 0;
            size_t id = s->msg.id;
            if (s->got_id && (s->lax ? id <= s->last_id : id != s->last_id + 1)) {
                vesk_json_msg_cleanup(&s->msg);
                return VESK_RC_JSON_SOURCE_ID_OUT_OF_ORDER;
            }
            s->got_id = true;
            s->last_id = id;
        }

        vesk_grc grc = vesk_json_msg_read(&s->msg, pkt, s->io_buf, s->io_size);
        if (grc != 0) {
            vesk_pkt_cleanup(pkt);
            vesk_json_msg_cleanup(&s->msg);
            return grc;
        }
        if (vesk_pkt_is_void(pkt)) {
            vesk_json_msg_cleanup(&s->msg);
            continue;
        }
        if (s->got_ts && vesk_timespec_cmp(&pkt->timestamp, &s->last_ts) < 0) {
            vesk_pkt_cleanup(pkt);
            vesk_json_msg_cleanup(&s->msg);
            return VESK_RC_JSON_SOURCE_PKT_TIMESTAMP_OUT_OF_ORDER;
        }
        s->got_ts = true;
        s->last_ts = pkt->timestamp;
        if (pkt->type == VESK_PKT_IO)
            return 0;

        // A window packet: only a new size is worth announcing.
        uint16_t width = pkt->data.window.width;
        uint16_t height = pkt->data.window.height;
        if (s->got_window && width == s->last_width && height == s->last_height) {
            vesk_pkt_cleanup(pkt);
            continue;
        }
        s->got_window = true;
        s->last_width = width;
        s->last_height = height;
        return 0;
    }
}

}  // namespace

vesk_json_source::~vesk_json_source()
{
    vesk_json_msg_cleanup(&msg);
    free_own(this);
}

vesk_grc vesk_json_source_create(vesk_source_ptr *psource, vesk_json_source_params *params)
{
    std::unique_ptr<vesk_json_source> source(new (std::nothrow) vesk_json_source);
    if (!source)
        return vesk_grc_from_errno(ENOMEM);
    vesk_grc grc = src_init(source.get(), params);
    if (grc != 0)
        return grc;
    *psource = std::move(source);
    return 0;
}
