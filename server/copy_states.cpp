// `mossgate copy-states FROM TO`: every state of one store copied into another.
#include "server/copy_states.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "server/file_store.h"
#include "server/logger.h"
#include "server/pg_store.h"
#include "server/storage_dir.h"

namespace mossgate {

namespace {

// Copies states between two stores, each a directory or a database, through the common Store
// interface. A name picks the kind of store: one holding "=" anywhere is taken for a database,
// even if a directory has that name. The source is opened first and its ids are listed once, so
// states added later are not copied. The destination is then opened for writing, and the ids are
// copied one after another through a shared buffer. A failure to open either store ends the run,
// while a failed state is only logged and counted.
bool isDatabaseName(const std::string &name)
{
    return name.rfind("postgres://", 0) == 0 || name.rfind("postgresql://", 0) == 0 ||
           name.find('=') != std::string::npos;
}

// The ids of a storage directory's states: its regular files named
// "*.tfstate" (temporary files and locks end otherwise).
Error listDirectory(const std::string &dir, std::vector<std::string> &ids)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        return FileError{"open", dir, errno};
    }
    constexpr std::string_view suffix = ".tfstate";
    while (struct dirent *entry = ::readdir(d.get())) {
        std::string name = entry->d_name;
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // short name. For "a.tfstate", 9 - 8 = 1, so the comparison starts at the dot. The suffix
        // stays in the id, and FileStore does not add it twice.
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        struct stat st;
        // The flags are 0, so a symbolic link is judged by its target, and a link to a regular
        // file counts as a state. An entry that is gone by now is left out without an error.
        if (::fstatat(::dirfd(d.get()), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            ids.push_back(std::move(name));
        }
    }
    // readdir promises no order; sorting makes the copy order and the log the same from run to
    // run.
    std::sort(ids.begin(), ids.end());
    return {};
}

// A store opened by name, with the ids it holds.
struct Opened {
    std::unique_ptr<Store> store;
    std::string label;                      // for messages: the directory or the database's host
    // Stays empty for a source and for a database. It must live as long as the copying does, which
    // is why it sits beside the store.
    std::optional<StorageDirectory> owned;  // a destination directory, held while we write
};

// Opens the store called name: to read from (ids set to what it holds) or,
// without ids, to write into; a directory written into is claimed like a
// server claims it, so that no mossgate serves it meanwhile.
Error openStore(const std::string &name, Opened &out, std::vector<std::string> *ids)
{
    if (isDatabaseName(name)) {
        Error e;
        auto pg = PgStore::open(name, e, 2);
        if (!pg) {
            return e;
        }
        out.label = "the database at " + pg->target();
        if (ids != nullptr) {
            if (Error le = pg->listStates(*ids); failed(le)) {
                return le;
            }
        }
        // The move comes last because target() and listStates() above still need pg.
        out.store = std::move(pg);
        return {};
    }
    out.label = name;
    if (ids == nullptr) {
        // Claiming comes before the FileStore is made, so a directory that cannot be claimed is
        // never written to.
        std::optional<StorageDirectory> claimed;
        if (Error e = StorageDirectory::claim(name, claimed); failed(e)) {
            return InvalidError{errorText(e)};
        }
        out.owned.emplace(std::move(*claimed));
        out.store = std::make_unique<FileStore>(name);
        return {};
    }
    struct stat st;
    // A source directory has to exist already and is not claimed, unlike a destination.
    if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return InvalidError{"the storage directory " + name + " does not exist"};
    }
    if (Error e = listDirectory(name, *ids); failed(e)) {
        return e;
    }
    out.store = std::make_unique<FileStore>(name);
    return {};
}

// One state from source to destination, in pieces.
Error copyOne(Store &source, Store &destination, const std::string &id, std::vector<char> &buffer,
              uint64_t &bytes)
{
    std::unique_ptr<StateReader> reader;
    if (Error e = source.openState(id, reader); failed(e)) {
        return e;
    }
    std::unique_ptr<StateWriter> writer;
    if (Error e = destination.createState(id, writer); failed(e)) {
        return e;
    }
    while (true) {
        size_t got = 0;
        // Each read gives at most the buffer's size, and got == 0 without an error means the end.
        // An empty state therefore skips append and is still committed as an empty one.
        if (Error e = reader->read(buffer, got); failed(e)) {
            return e;
        }
        if (got == 0) {
            break;
        }
        if (Error e = writer->append(std::string_view(buffer.data(), got)); failed(e)) {
            return e;
        }
        // Added as soon as a piece is accepted, so a state that fails later still leaves its
        // earlier pieces in the total.
        bytes += got;
    }
    // Reached only after the whole state was read. An early return above drops the writer
    // uncommitted; with a FileStore that removes the temporary file and leaves the old state in
    // place.
    return writer->commit();
}

}  // namespace

int copyStates(const std::string &from, const std::string &to)
{
    Opened source;
    Opened destination;
    std::vector<std::string> ids;
    if (Error e = openStore(from, source, &ids); failed(e)) {
        logError("copy-states: cannot open " + from + ": " + errorText(e));
        return 1;
    }
    if (Error e = openStore(to, destination, nullptr); failed(e)) {
        logError("copy-states: cannot open " + to + ": " + errorText(e));
        return 1;
    }
    bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::vector<char> buffer(1u << 20);
    size_t copied = 0;
    size_t failures = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (Error e = copyOne(*source.store, *destination.store, ids[i], buffer, bytes);
            failed(e)) {
            if (terminal) {
                std::fputs("\n", stderr);
            }
            logError("copy-states: " + ids[i] + ": " + errorText(e));
            ++failures;
        } else {
            ++copied;
        }
        if (terminal) {
            std::fprintf(stderr, "\rcopy-states: %zu of %zu states, %llu bytes", i + 1, ids.size(),
                         static_cast<unsigned long long>(bytes));
            std::fflush(stderr);
        }
    }
    if (terminal && !ids.empty()) {
        std::fputs("\n", stderr);
    }
    logInfo("copied " + std::to_string(copied) + " states (" + std::to_string(bytes) +
            " bytes) from " + source.label + " to " + destination.label +
            (failures > 0 ? "; " + std::to_string(failures) + " failed" : ""));
    // An empty source gives 0, since nothing failed.
    return failures == 0 ? 0 : 1;
}

int copyStatesMain(int argc, char **argv)
{
    // Here argv[0] is FROM, not a program name, so exactly two arguments are expected.
    if (argc != 2) {
        std::fputs("usage: mossgate copy-states FROM TO\n"
                   "  FROM, TO: a storage directory, or a PostgreSQL URL (postgresql://...)\n",
                   stderr);
        return 2;
    }
    return copyStates(argv[0], argv[1]);
}

}  // namespace mossgate
