// The file catalog: an index of every recording in a directory of log files, kept current as they grow.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "web/catalog.h"

namespace vesk_web {

// Indexes the regular files of one directory (names not starting with
// "."), reading each line once: refresh() reads only what was appended
// since the last call, and starts over when a file shrank or was replaced
// (log rotation).  Lines that are not log messages are counted and skipped;
// playing the recording reports them.  Requests read the index under a
// shared lock and never touch the files, except open().
class FileCatalog : public Catalog {
public:
    FileCatalog(std::string dir, bool lax);

    // Brings the index up to date.  false with why set when the directory
    // cannot be read (the index is then left as it was).
    bool refresh(std::string &why);

    bool list(const ListQuery &query, ListPage &page, Failure &failure) override;
    bool find(const std::string &key, RecordingRow &row, Failure &failure) override;
    bool open(const std::string &key, const SpanPoint *from, OpenSource &out,
              Failure &failure) override;
    bool resumable() const override { return true; }

    // Lines skipped as not being log messages, over all files.
    uint64_t badLines() const;

    // What the index knows of one recording: its row and where its messages
    // start in each file, in file order.
    struct Entry {
        RecordingRow row;
        std::vector<Span> spans;
        int64_t startWallMs = 0;  // wall clock at recording time 0
    };

private:
    struct File {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        uint64_t offset = 0;  // bytes indexed
    };

    std::string dir_;
    bool lax_;
    std::mutex scan_;                  // one refresh at a time
    mutable std::shared_mutex mutex_;  // guards everything below
    std::vector<File> files_;
    std::unordered_map<std::string, Entry> entries_;
    uint64_t badLines_ = 0;
};

}  // namespace vesk_web
