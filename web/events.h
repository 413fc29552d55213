// The event stream: a recording's packets as timed JSON lines for the page, and the keyframes that let it seek.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/pkt.h"
#include "web/catalog.h"

namespace vesk_web {

// The screen at one point of a recording, and where to read on from.
struct Keyframe {
    int64_t t = 0;      // recording time, milliseconds
    SpanPoint point;    // the first message after it
    uint16_t cols = 0;  // window size at that time
    uint16_t rows = 0;
    std::string screen;  // bytes that draw the screen (Screen::snapshot)
};

// Keyframes of recordings, built once per recording in the background (by
// one thread, one recording at a time, in the order asked for) from a
// catalog that takes span points, and kept in memory up to a total size
// (recordings used least recently are dropped first).
class KeyframeStore {
public:
    // A keyframe every intervalMs of recording time, or sooner after
    // byteInterval bytes of output.
    KeyframeStore(Catalog &catalog, int64_t intervalMs, size_t byteInterval, size_t maxBytes);
    ~KeyframeStore();

    // The latest keyframe at or before t when the recording's keyframes are
    // built; otherwise nothing, and building starts (when not under way).
    std::optional<Keyframe> before(const std::string &key, int64_t t);

    // Builds the keyframes of key now (in the caller's thread) and keeps them.
    // Returns how many were built.
    size_t build(const std::string &key);

private:
    struct Frames {
        bool ready = false;
        std::vector<Keyframe> frames;
        size_t bytes = 0;
        uint64_t used = 0;  // last use, for dropping
    };
    std::vector<Keyframe> compute(const std::string &key);
    void keep(const std::string &key, std::vector<Keyframe> frames);
    void builder();  // the background thread: builds what is queued

    Catalog &catalog_;
    int64_t intervalMs_;
    size_t byteInterval_;
    size_t maxBytes_;
    std::mutex mutex_;
    std::map<std::string, Frames> recs_;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
    bool stopping_ = false;
    std::vector<std::string> queue_;  // recordings waiting for their keyframes
    std::condition_variable queued_;
    std::thread builder_;  // started with the first request
};

// What the page asked for.
struct StreamRequest {
    std::string key;
    int64_t fromMs = 0;  // seek target: the stream starts with the keyframe
                         // at or before it, when there is one
    bool input = false;  // include what was typed
};

// One recording's events, as lines of JSON, each with "t" (recording time in
// milliseconds) and one of:
//   "w": [cols, rows]        the window size
//   "o": "<base64>"          output bytes
//   "i": "<base64>"          input bytes (only when asked for)
//   "k": "<base64>", "w": [cols, rows]
//                            a keyframe: reset the terminal, set the size and
//                            write these bytes; events before "t" follow only
//                            from there
//   "error": "<text>"        the recording cannot be played on from here
//                            (an id gap, time going back, a bad message)
//   "end": true              the end of what the log holds
class EventStream {
public:
    explicit EventStream(Catalog &catalog, KeyframeStore *keyframes = nullptr)
        : catalog_(catalog), keyframes_(keyframes)
    {}
    ~EventStream();
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    // Opens the recording and reads its first packet, so that an unknown key
    // or an unreachable search server fails before any response is sent.
    bool start(const StreamRequest &request, Failure &failure);

    // Writes every event through emit, a few kilobytes at a time, until the
    // end, an error event, or emit returning false (the client went away).
    // Returns the number of bytes emitted.
    uint64_t run(const std::function<bool(std::string_view)> &emit);

private:
    // The next packet; false at the end or on a failure (*failed set and
    // the error event added).
    bool readPacket(vesk_pkt *pkt, bool *failed);
    void addError(const std::string &text);
    void addPacket(const vesk_pkt &pkt);

    Catalog &catalog_;
    KeyframeStore *keyframes_;
    StreamRequest request_;
    OpenSource open_;
    std::optional<Keyframe> keyframe_;
    vesk_pkt first_ = {};
    bool haveFirst_ = false;
    std::string out_;  // events not yet emitted
    int64_t lastT_ = 0;
};

// Base64 (RFC 4648, with padding) of the bytes.
void appendBase64(std::string &out, const uint8_t *data, size_t len);

// Milliseconds of a recording-time value.
int64_t timeMs(const struct timespec &ts);

// The text of a source failure at a location, as the player words it.
std::string sourceFailure(vesk_source *source, size_t loc, vesk_grc grc);

}  // namespace vesk_web
