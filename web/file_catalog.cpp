// The file catalog: an index of every recording in a directory of log files.
#include "web/file_catalog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

#include "play/json_msg.h"
#include "play/json_source.h"
#include "lib/grc.h"
#include "web/log_lines.h"

namespace vesk_web {

namespace {

int64_t toMs(const struct timespec &ts)
{
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// What one pass over one file found.
struct Delta {
    // The map has no fixed order, so this list lets refresh() merge the keys in the order they
    // were met.
    std::vector<std::string> order;  // keys in order of first appearance
    std::unordered_map<std::string, FileCatalog::Entry> entries;
    uint64_t badLines = 0;
    uint64_t offset = 0;  // where the pass stopped
};

// Reads the complete lines of path from offset into delta.
void scanFile(const std::string &path, uint64_t offset, Delta &delta)
{
    LineReader lines;
    std::string why;
    // Set before anything can fail: if the file cannot be opened, the next refresh() tries again
    // from the same place.
    delta.offset = offset;
    if (!lines.open(path, offset, why)) {
        return;
    }
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        return;
    }
    uint8_t buf[4096];
    std::string key;
    for (;;) {
        std::string_view line;
        uint64_t at = 0;
        LineReader::Result r = lines.next(&line, &at, why);
        if (r == LineReader::Result::none || r == LineReader::Result::error) {
            break;
        }
        if (r == LineReader::Result::tooLong) {
            ++delta.badLines;
            continue;
        }
        // Blank lines are passed over without counting as bad.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        // Clears what the previous line left in the shared parser, so that a broken line cannot
        // spoil the next one.
        json_tokener_reset(tok);
        json_object *obj = json_tokener_parse_ex(tok, line.data(), static_cast<int>(line.size()));
        vesk_json_msg msg = {};
        // The order matters: the key is looked up only in a JSON object, and msg is set up only
        // once a key was found. A line cut off in the middle of its object gives null here and
        // counts as bad; json_object_put accepts null.
        if (obj == nullptr || !json_object_is_type(obj, json_type_object) ||
            !messageKey(obj, key) || vesk_json_msg_init(&msg, obj) != 0) {
            json_object_put(obj);
            ++delta.badLines;
            continue;
        }
        auto [it, fresh] = delta.entries.try_emplace(key);
        FileCatalog::Entry &e = it->second;
        if (fresh) {
            delta.order.push_back(key);
            e.row.key = key;
            e.row.host = msg.host;
            e.row.user = msg.user;
            e.row.term = msg.term;
            e.row.session = msg.session;
            e.row.outBytes = 0;
            // The message's wall clock time less its position in the recording gives the wall
            // clock at position 0: a time of 1700000005000 at position 5000 gives 1700000000000.
            e.startWallMs = toMs(msg.time) - toMs(msg.pos);
            // Only the first line of a recording in this file is noted; one span per file is
            // enough to find where reading must begin.
            e.spans.push_back(Span{path, at});
        }
        ++e.row.messages;
        // Starts from the message's own position, so that a message without packets still counts
        // towards the duration.
        int64_t last = toMs(msg.pos);
        vesk_grc grc = 0;
        for (;;) {
            vesk_pkt pkt;
            vesk_pkt_init(&pkt);
            grc = vesk_json_msg_read(&msg, &pkt, buf, sizeof buf);
            if (grc != 0 || vesk_pkt_is_void(&pkt)) {
                break;
            }
            last = toMs(pkt.timestamp);
            if (pkt.type == VESK_PKT_IO && pkt.data.io.output) {
                e.row.outBytes += static_cast<int64_t>(pkt.data.io.len);
            }
        }
        // A message whose content breaks off still counts as a message, with the output read up to
        // that point, and also as a bad line.
        if (grc != 0) {
            ++delta.badLines;
        }
        e.row.durationMs = std::max(e.row.durationMs, last);
        vesk_json_msg_cleanup(&msg);
        json_object_put(obj);
    }
    // The next refresh() goes on from here, so lines already counted are not added again.
    delta.offset = lines.offset();
    json_tokener_free(tok);
}

}  // namespace

FileCatalog::FileCatalog(std::string dir, bool lax) : dir_(std::move(dir)), lax_(lax) {}

// Holds scan_ for the whole call but mutex_ only to copy the file list and to merge, so requests
// are answered from the old index while files are read.
bool FileCatalog::refresh(std::string &why)
{
    std::lock_guard<std::mutex> one(scan_);
    DIR *d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        why = "cannot read the log directory " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    std::vector<File> now;
    while (struct dirent *ent = ::readdir(d)) {
        // This also drops the "." and ".." entries.
        if (ent->d_name[0] == '.') {
            continue;
        }
        std::string path = dir_ + "/" + ent->d_name;
        struct stat st;
        // stat() follows symbolic links, so a link to a regular file is indexed under the link's
        // name.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        now.push_back(File{path, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(d);
    // Files are merged in this order, so their names decide the order of a recording's spans when
    // several files are new.
    std::sort(now.begin(), now.end(), [](const File &a, const File &b) { return a.path < b.path; });

    // Files indexed before keep their offset; a file that went away, shrank
    // or is another file under the old name makes the index start over.
    bool restart = false;
    std::vector<File> known;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        known = files_;
    }
    std::vector<uint64_t> from(now.size(), 0);
    for (const File &k : known) {
        auto it =
            std::find_if(now.begin(), now.end(), [&](const File &f) { return f.path == k.path; });
        // In now, offset still holds the file's size; in known, it holds the bytes indexed. A file
        // of 500 bytes of which 800 were indexed must have shrunk.
        if (it == now.end() || it->dev != k.dev || it->ino != k.ino || it->offset < k.offset) {
            restart = true;
            break;
        }
        from[it - now.begin()] = k.offset;
    }
    if (restart) {
        // Files checked before the mismatch already have their old offsets and must be read from
        // the start as well, since the index is about to be emptied.
        std::fill(from.begin(), from.end(), 0);
    }

    std::vector<Delta> deltas(now.size());
    std::vector<size_t> work;
    for (size_t i = 0; i < now.size(); ++i) {
        // Files with nothing new are not scanned; their offset has to be carried through the
        // delta, because the merge copies it back for each file.
        deltas[i].offset = from[i];
        if (now[i].offset > from[i]) {
            work.push_back(i);
        }
    }
    // If a file went away, there may be nothing to read, yet the index must still be rebuilt
    // without it.
    if (work.empty() && !restart) {
        return true;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // The atomic counter hands each file to one thread, so each delta has a single writer and
        // needs no lock.
        for (size_t n; (n = next++) < work.size();) {
            size_t i = work[n];
            scanFile(now[i].path, from[i], deltas[i]);
        }
    };
    size_t threads = std::min<size_t>(work.size(), 4);
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works too: ten files are read by four threads,
    // three of them started here.
    for (size_t t = 1; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (auto &t : pool) {
        t.join();
    }

    // Emptying and merging happen under one exclusive lock, so requests see either the old index
    // or the complete new one.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (restart) {
        entries_.clear();
        badLines_ = 0;
    }
    for (size_t i = 0; i < now.size(); ++i) {
        Delta &delta = deltas[i];
        badLines_ += delta.badLines;
        for (const std::string &key : delta.order) {
            Entry &add = delta.entries[key];
            auto [it, fresh] = entries_.try_emplace(key);
            Entry &e = it->second;
            if (fresh) {
                e = std::move(add);
            } else {
                e.row.messages += add.row.messages;
                e.row.outBytes += add.row.outBytes;
                e.row.durationMs = std::max(e.row.durationMs, add.row.durationMs);
                // When the recording goes on in the file of its last span, that span already
                // covers the new lines; a different file needs its own.
                if (e.spans.back().path != add.spans.front().path) {
                    e.spans.push_back(add.spans.front());
                }
            }
            // Worked out again after each merge, because new messages can lengthen the recording
            // and so move its end.
            e.row.startMs = e.startWallMs;
            e.row.endMs = e.startWallMs + e.row.durationMs;
        }
        now[i].offset = delta.offset;
    }
    files_ = std::move(now);
    return true;
}

uint64_t FileCatalog::badLines() const
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return badLines_;
}

bool FileCatalog::list(const ListQuery &query, ListPage &page, Failure &)
{
    // These pointers lead into entries_, so the shared lock is held until the rows have been
    // copied into page.
    std::vector<const RecordingRow *> hits;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    hits.reserve(entries_.size());
    for (const auto &[key, e] : entries_) {
        const RecordingRow &r = e.row;
        // Keeps recordings that overlap the time range, bounds included: one lasting from 1000 to
        // 5000 matches from = 4000 but not from = 6000.
        if ((!query.host.empty() && r.host != query.host) ||
            (!query.user.empty() && r.user != query.user) ||
            (query.fromMs && r.endMs < *query.fromMs) || (query.toMs && r.startMs > *query.toMs)) {
            continue;
        }
        hits.push_back(&r);
    }
    // Newest first. The key settles equal start times, without which rows could change places
    // between pages, as the map has no fixed order.
    std::sort(hits.begin(), hits.end(), [](const RecordingRow *a, const RecordingRow *b) {
        return a->startMs != b->startMs ? a->startMs > b->startMs : a->key < b->key;
    });
    page.total = hits.size();
    page.rows.clear();
    // Pages count from 0: page 2 of size 50 covers hits 100 to 149. A page past the end has no
    // rows but still the full total.
    size_t first = query.page * query.size;
    for (size_t i = first; i < hits.size() && i < first + query.size; ++i) {
        page.rows.push_back(*hits[i]);
    }
    return true;
}

bool FileCatalog::find(const std::string &key, RecordingRow &row, Failure &failure)
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        failure = Failure{404, "No recording \"" + key + "\" in the logs"};
        return false;
    }
    row = it->second.row;
    return true;
}

bool FileCatalog::open(const std::string &key, const SpanPoint *from, OpenSource &out,
                       Failure &failure)
{
    std::vector<Span> spans;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            failure = Failure{404, "No recording \"" + key + "\" in the logs"};
            return false;
        }
        // The spans are copied so that the lock is free before the reader is created; a refresh()
        // during playback cannot change them.
        spans = it->second.spans;
    }
    vesk_json_reader_ptr reader;
    vesk_grc grc = spanReaderCreate(&reader, std::move(spans), from ? *from : SpanPoint{}, key);
    return openSource(grc, std::move(reader), true, lax_, out, failure);
}

}  // namespace vesk_web
