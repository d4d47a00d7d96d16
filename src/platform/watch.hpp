// A recursive file-system watcher.
//
// A `Watcher` observes directory trees and tells its handler about each
// change below them: an entry created, written, removed, moved, or with new
// metadata. Opening, reading and closing a file without writing it are not
// changes and are never reported. The same change to the same path, seen
// several times at once, is reported once. When the system drops events
// because too many came at once, one `Overflow` event without a path says
// that anything may have changed; the watcher then walks its trees again so
// that directories made meanwhile are watched too.
//
// A directory that appears in a watched tree (made there or moved in) is
// watched with everything below it; files made in it before that are covered
// by the event for the directory itself. Symbolic links below a root are not
// followed. At most `max_watches` directories are watched: when that cap or
// the system's own limit is reached, the handler gets one error, and the
// directories watched so far stay watched.
//
// A path may also be watched before it exists (`watch_when_present`): the
// watcher then waits in the nearest directory above it, for the one name on
// the way, and watches the path once it appears: a tool installed while
// the application runs is seen as soon as it writes its first file.
//
// The handler runs on the watcher's own thread, one call at a time; it must
// not throw nor destroy the watcher. Destroying the watcher stops its thread
// promptly, after a handler call in progress has returned. The other members
// may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.hpp"

namespace ambrel::platform {

struct WatchEvent {
    enum class Kind {
        Created,
        Modified,
        Removed,
        Moved,     // moved away from or to the path
        Metadata,  // permissions, times, owner or links
        Overflow,  // events were lost: anything under the roots may have changed
    };
    Kind kind = Kind::Modified;
    std::filesystem::path path;  // empty for Overflow
};

class Watcher {
    class Impl;
    struct Key {
        explicit Key() = default;
    };

public:
    using Handler = std::function<void(Result<WatchEvent>)>;
    static constexpr size_t kDefaultMaxWatches = 32768;

    // A watcher with nothing watched yet. Errors: Io when the system gives no
    // more watch instances or threads.
    static Result<std::unique_ptr<Watcher>> create(Handler handler, size_t max_watches = kDefaultMaxWatches);

    Watcher(Key, std::unique_ptr<Impl> impl);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Watches the directory `root` (a link naming one is followed) and every
    // directory below it that can be read; the others are skipped. Errors
    // (with nothing watched): NotFound when no directory is at `root`, Busy
    // when no more directories can be watched, Io when it cannot be opened
    // or watched.
    Status watch_recursive(const std::filesystem::path& root);

    // Watches `path` whether or not it exists now, for as long as the
    // watcher lives. A directory there is watched as `watch_recursive`
    // does; a file there, through its parent directory (only its own
    // changes are reported). While nothing is there, only the nearest
    // directory above it is watched, for the one name that leads to it and
    // nothing else (that directory's other entries are never reported nor
    // watched below): each step of the way that appears is followed, and
    // the path itself, once it appears, is reported as Created. When it is
    // removed or moved away, it is waited for again. Errors (it is then not
    // watched): Busy when no more directories can be watched, Io when the
    // directory (or the one above) cannot be opened or watched.
    Status watch_when_present(const std::filesystem::path& path);

    // The number of directories watched now.
    size_t watched_directories() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrel::platform
