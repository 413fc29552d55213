// The event stream and the keyframes.
#include "web/events.h"

#include <algorithm>
#include <cstdlib>

#include "lib/grc.h"
#include "web/screen.h"

namespace vesk_web {

namespace {

// This is a threshold, not a limit: run() checks it between events, so a chunk passes it by up to
// the size of the last event added.
constexpr size_t emitChunk = 16384;  // bytes of events gathered per emit

// Appends text as a quoted, escaped JSON string. The length is passed on, so text needs no
// terminating zero.
void appendJsonString(std::string &out, std::string_view text)
{
    json_object *s = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    out +=
        json_object_to_json_string_ext(s, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // The string returned by json-c belongs to s, so s may be released only after the text has
    // been appended.
    json_object_put(s);
}

}  // namespace

// Rounds down to whole milliseconds for recording times: 1 s and 999999 ns gives 1000.
int64_t timeMs(const struct timespec &ts)
{
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Takes three bytes as one 24-bit number and writes it as four 6-bit digits: "Man" is 0x4D616E,
// split into 19, 22, 5 and 46, which gives "TWFu".
void appendBase64(std::string &out, const uint8_t *data, size_t len)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        // v has at most 24 bits, so the top digit needs no mask, unlike the three below.
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    // One byte left fills two digits, the second padded with zero bits: "M" gives "TQ==". Two
    // bytes left fill three: "Ma" gives "TWE=". An empty or evenly divided input takes neither
    // branch.
    if (i + 1 == len) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == len) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
}

std::string sourceFailure(vesk_source *source, size_t loc, vesk_grc grc)
{
    std::string text = vesk_grc_strerror(grc);
    // The source may have no wording for the location; the error text then stands alone.
    vesk_cstr where = source->loc_fmt(loc);
    if (where) {
        text += " at ";
        text += where.get();
    }
    return text;
}

// ---- keyframes ----

KeyframeStore::KeyframeStore(Catalog &catalog, int64_t intervalMs, size_t byteInterval,
                             size_t maxBytes)
    : catalog_(catalog), intervalMs_(intervalMs), byteInterval_(byteInterval), maxBytes_(maxBytes)
{}

// Sets the flag under the lock, so that the builder cannot miss it between testing its condition
// and going to sleep. The join comes last because the thread uses the members; compute() looks at
// the flag before each packet, so a long recording does not hold this up until its end.
KeyframeStore::~KeyframeStore()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (builder_.joinable()) {
        builder_.join();
    }
}

void KeyframeStore::builder()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        // The key is copied out because the queue can change while the lock is released. compute()
        // and keep() take the same non-recursive mutex, so calling them with it held would
        // deadlock.
        std::string key = queue_.front();
        queue_.erase(queue_.begin());
        lock.unlock();
        std::vector<Keyframe> frames = compute(key);
        keep(key, std::move(frames));
        lock.lock();
    }
}

// Does not wait for a build: the first call for a key queues it and returns nothing, and so do
// later calls until keep() marks it ready.
std::optional<Keyframe> KeyframeStore::before(const std::string &key, int64_t t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = recs_.find(key);
    if (it == recs_.end()) {
        if (!stopping_) {
            // The empty entry marks the key as queued, so that further requests do not queue it
            // again.
            recs_[key];  // under way
            queue_.push_back(key);
            if (!builder_.joinable()) {
                // The new thread blocks on mutex_ until this call returns, and then finds the key
                // already in the queue.
                builder_ = std::thread([this] { builder(); });
            }
            queued_.notify_one();
        }
        return std::nullopt;
    }
    Frames &f = it->second;
    if (!f.ready) {
        return std::nullopt;
    }
    f.used = ++clock_;
    // Finds the first keyframe later than t; the one before it is the answer. With keyframes at
    // 1000 and 2000, t = 1500 gives the one at 1000, while t = 500 gives nothing and the stream
    // starts at the beginning. The search needs the frames in time order.
    auto after = std::upper_bound(f.frames.begin(), f.frames.end(), t,
                                  [](int64_t v, const Keyframe &k) { return v < k.t; });
    if (after == f.frames.begin()) {
        return std::nullopt;
    }
    return *(after - 1);
}

size_t KeyframeStore::build(const std::string &key)
{
    std::vector<Keyframe> frames = compute(key);
    size_t n = frames.size();
    keep(key, std::move(frames));
    return n;
}

// Stores the frames as ready even when there are none, so a recording without keyframes is not
// computed again at each request.
void KeyframeStore::keep(const std::string &key, std::vector<Keyframe> frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Frames &f = recs_[key];
    // A key can be kept twice, by build() and by the builder; its old size is taken off first so
    // that bytes_ stays the sum over the entries.
    bytes_ -= f.bytes;
    f.bytes = 0;
    for (const Keyframe &k : frames) {
        f.bytes += k.screen.size() + sizeof k;
    }
    f.frames = std::move(frames);
    f.ready = true;
    f.used = ++clock_;
    bytes_ += f.bytes;
    // Over the limit: drop the keyframes of the recordings used longest ago
    // (they are built again when asked for).
    while (bytes_ > maxBytes_) {
        auto oldest = recs_.end();
        for (auto it = recs_.begin(); it != recs_.end(); ++it) {
            // Entries still being built hold no bytes and mark work under way, so they stay. The
            // key just stored stays too, even if it alone exceeds the limit; the loop then ends
            // for want of a candidate.
            if (it->second.ready && it->first != key &&
                (oldest == recs_.end() || it->second.used < oldest->second.used)) {
                oldest = it;
            }
        }
        if (oldest == recs_.end()) {
            break;
        }
        bytes_ -= oldest->second.bytes;
        recs_.erase(oldest);
    }
}

// Replays the whole recording into a Screen and takes snapshots at message boundaries, the only
// places where reading can resume.
std::vector<Keyframe> KeyframeStore::compute(const std::string &key)
{
    std::vector<Keyframe> frames;
    OpenSource open;
    Failure failure;
    if (!catalog_.resumable() || !catalog_.open(key, nullptr, open, failure)) {
        return frames;
    }
    // The size is provisional: haveWindow holds back keyframes until a window packet has given the
    // real one.
    Screen screen(80, 24);
    bool haveWindow = false;
    size_t messages = 0;
    int64_t lastT = 0;
    int64_t frameT = 0;
    size_t bytesSince = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        vesk_pkt pkt;
        vesk_pkt_init(&pkt);
        // Read errors and the end both end the keyframes: what comes after an
        // error is played from the last keyframe before it.
        if (open.source->read(&pkt) != 0 || vesk_pkt_is_void(&pkt)) {
            vesk_pkt_cleanup(&pkt);
            break;
        }
        size_t now = spanReaderMessages(open.reader);
        if (now != messages) {
            // A new message begins with this packet: the screen shows everything
            // before it, and reading from its line gives everything after.
            messages = now;
            // The snapshot is taken before this packet is applied, so it carries the time of the
            // packet before. With intervalMs 10000 and the last keyframe at 0, a boundary at 9000
            // is passed over and one at 12500 gets a keyframe, unless enough output came sooner.
            if (haveWindow && (lastT - frameT >= intervalMs_ || bytesSince >= byteInterval_)) {
                frames.push_back(Keyframe{lastT, spanReaderLastMessage(open.reader), screen.cols(),
                                          screen.rows(), screen.snapshot()});
                frameT = lastT;
                bytesSince = 0;
            }
        }
        lastT = timeMs(pkt.timestamp);
        if (pkt.type == VESK_PKT_WINDOW) {
            screen.resize(pkt.data.window.width, pkt.data.window.height);
            haveWindow = true;
        } else if (pkt.type == VESK_PKT_IO && pkt.data.io.output) {
            screen.write(pkt.data.io.buf, pkt.data.io.len);
            bytesSince += pkt.data.io.len;
        }
        vesk_pkt_cleanup(&pkt);
    }
    open.source.reset();
    return frames;
}

// ---- the event stream ----

EventStream::~EventStream()
{
    vesk_pkt_cleanup(&first_);
    open_.source.reset();
}

// Must succeed before run(), which sends the packet read here first. Looking up the row first
// turns an unknown key into a plain failure before a source is opened.
bool EventStream::start(const StreamRequest &request, Failure &failure)
{
    request_ = request;
    RecordingRow row;
    if (!catalog_.find(request.key, row, failure)) {
        return false;
    }
    if (keyframes_ != nullptr && catalog_.resumable()) {
        keyframe_ = keyframes_->before(request.key, request.fromMs);
    }
    if (!catalog_.open(request.key, keyframe_ ? &keyframe_->point : nullptr, open_, failure)) {
        return false;
    }
    vesk_pkt_init(&first_);
    // The location is taken before the read, so that the error names where the failing read began.
    size_t loc = open_.source->loc_get();
    vesk_grc grc = open_.source->read(&first_);
    if (grc != 0) {
        std::string text = sourceFailure(open_.source.get(), loc, grc);
        vesk_pkt_cleanup(&first_);
        // Nothing could be read at all: the search server is unreachable or
        // failing (502), or the log is broken from its first message (422).
        unsigned status = vesk_grc_is(&vesk_grc_range_curl, grc) ? 502 : 422;
        failure = Failure{status, "Cannot play the recording: " + text};
        return false;
    }
    haveFirst_ = !vesk_pkt_is_void(&first_);
    return true;
}

void EventStream::addPacket(const vesk_pkt &pkt)
{
    int64_t t = timeMs(pkt.timestamp);
    // Keeps the latest time seen, which the closing "end" or "error" event carries. Packets that
    // produce no line, such as input not asked for, still advance it.
    lastT_ = std::max(lastT_, t);
    if (pkt.type == VESK_PKT_WINDOW) {
        out_ += "{\"t\":" + std::to_string(t) + ",\"w\":[" + std::to_string(pkt.data.window.width) +
                "," + std::to_string(pkt.data.window.height) + "]}\n";
    } else if (pkt.type == VESK_PKT_IO && pkt.data.io.len > 0 &&
               (pkt.data.io.output || request_.input)) {
        out_ += "{\"t\":" + std::to_string(t) + (pkt.data.io.output ? ",\"o\":\"" : ",\"i\":\"");
        appendBase64(out_, pkt.data.io.buf, pkt.data.io.len);
        out_ += "\"}\n";
    }
}

bool EventStream::readPacket(vesk_pkt *pkt, bool *failed)
{
    vesk_pkt_init(pkt);
    size_t loc = open_.source->loc_get();
    vesk_grc grc = open_.source->read(pkt);
    *failed = grc != 0;
    if (grc != 0) {
        vesk_pkt_cleanup(pkt);
        addError(sourceFailure(open_.source.get(), loc, grc));
        return false;
    }
    return !vesk_pkt_is_void(pkt);
}

void EventStream::addError(const std::string &text)
{
    out_ += "{\"t\":" + std::to_string(lastT_) + ",\"error\":";
    appendJsonString(out_, text);
    out_ += "}\n";
}

// Sends the keyframe if there is one, then the packet held by start(), then the rest. A recording
// without packets yields just the end event at time 0.
uint64_t EventStream::run(const std::function<bool(std::string_view)> &emit)
{
    uint64_t sent = 0;
    auto flush = [&]() {
        bool ok = out_.empty() || emit(out_);
        sent += out_.size();
        out_.clear();
        return ok;
    };
    if (keyframe_) {
        out_ += "{\"t\":" + std::to_string(keyframe_->t) + ",\"w\":[" +
                std::to_string(keyframe_->cols) + "," + std::to_string(keyframe_->rows) +
                "],\"k\":\"";
        appendBase64(out_, reinterpret_cast<const uint8_t *>(keyframe_->screen.data()),
                     keyframe_->screen.size());
        out_ += "\"}\n";
        // If nothing follows the keyframe, the end event then carries the keyframe's time and not
        // 0.
        lastT_ = keyframe_->t;
    }
    bool failed = false;
    if (haveFirst_) {
        addPacket(first_);
        for (;;) {
            // When emit refuses, the stream stops at once, with no closing event.
            if (out_.size() >= emitChunk && !flush()) {
                return sent;
            }
            vesk_pkt pkt;
            if (!readPacket(&pkt, &failed)) {
                break;
            }
            addPacket(pkt);
            vesk_pkt_cleanup(&pkt);
        }
    }
    // After a failure the error event is the last line, so "end" tells the page that the log was
    // read through.
    if (!failed) {
        out_ += "{\"t\":" + std::to_string(lastT_) + ",\"end\":true}\n";
    }
    flush();
    return sent;
}

}  // namespace vesk_web
