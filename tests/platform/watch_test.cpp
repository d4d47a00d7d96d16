#include "platform/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file.hpp"
#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;

// How long an expected event may take, and how long to listen for one that
// must not come.
constexpr auto kPatience = 2s;
constexpr auto kQuiet = 200ms;

// What the handler was given, for the test thread to wait on.
class Recorder {
public:
    Watcher::Handler handler() {
        return [this](Result<WatchEvent> result) {
            std::lock_guard lock(mutex_);
            if (result.ok()) events_.push_back(std::move(*result));
            else errors_.push_back(result.error());
            changed_.notify_all();
        };
    }

    // Waits for an event at `path` among those after `from`.
    bool saw(const fs::path& path, size_t from = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].path.native() == path.native()) return true;
            return false;
        });
    }

    bool saw_error() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return !errors_.empty(); });
    }

    size_t event_count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::vector<WatchEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Error> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
    std::vector<Error> errors_;
};

std::unique_ptr<Watcher> make_watcher(Recorder& recorder, size_t max_watches = Watcher::kDefaultMaxWatches) {
    auto watcher = Watcher::create(recorder.handler(), max_watches);
    if (!watcher.ok()) throw std::runtime_error(watcher.error().message);
    return std::move(watcher).value();
}

// Polls the number of watched directories until it is `expected`.
bool watches_become(const Watcher& watcher, size_t expected) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (watcher.watched_directories() != expected) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Watcher, AFileWrittenDeepInTheTreeIsReported) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "a/b/c/d");
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    // A trailing slash does not double the separator in the paths reported.
    ASSERT_TRUE(watcher->watch_recursive(root / "").ok());
    EXPECT_EQ(watcher->watched_directories(), 5u);

    test::write_file(root / "a/b/c/d/log.jsonl", "{}\n");
    EXPECT_TRUE(recorder.saw(root / "a/b/c/d/log.jsonl"));
    EXPECT_TRUE(recorder.errors().empty());
}

// A directory that appears in the tree, however it comes, is watched with
// everything below it once its own event is reported.
TEST(Watcher, ADirectoryThatAppearsIsWatchedWithWhatIsBelowIt) {
    struct Case {
        const char* what;
        std::vector<const char*> before;  // directories made before the watch starts
        std::function<void(const fs::path& dir)> change;
        const char* appeared;  // the directory's path below the root
        const char* later;     // a file written below it after its event
    };
    const Case cases[] = {
        // The file may be written before the new directories are watched:
        // the directory's own event stands for it.
        {"made, with a file written in it at once",
         {"root"},
         [](const fs::path& dir) {
             fs::create_directories(dir / "root/new/x/y");
             test::write_file(dir / "root/new/x/y/early.jsonl", "{}\n");
         },
         "new",
         "new/x/y/late.jsonl"},
        {"moved in",
         {"root", "elsewhere/tree/a/b"},
         [](const fs::path& dir) { fs::rename(dir / "elsewhere/tree", dir / "root/tree"); },
         "tree",
         "tree/a/b/log.jsonl"},
        {"moved within",
         {"root/first/deep", "root/second"},
         [](const fs::path& dir) { fs::rename(dir / "root/first", dir / "root/second/first"); },
         "second/first",
         "second/first/deep/log.jsonl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path root = dir / "root";
        for (const char* made : c.before) fs::create_directories(dir / made);
        Recorder recorder;
        auto watcher = make_watcher(recorder);
        ASSERT_TRUE(watcher->watch_recursive(root).ok());

        c.change(dir.path());
        ASSERT_TRUE(recorder.saw(root / c.appeared));
        EXPECT_TRUE(watches_become(*watcher, 4));

        const size_t before = recorder.event_count();
        test::write_file(root / c.later, "{}\n");
        EXPECT_TRUE(recorder.saw(root / c.later, before));
    }
}

TEST(Watcher, ReadingAFileIsNoChange) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    test::write_file(root / "sessions/log.jsonl", "{}\n");
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    ASSERT_TRUE(watcher->watch_recursive(root).ok());

    EXPECT_EQ(test::read_file(root / "sessions/log.jsonl"), "{}\n");
    {
        Fd fd(::open((root / "sessions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd.is_open());
    }
    (void)fs::directory_iterator(root / "sessions");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.event_count(), 0u);

    // The watcher was listening all along.
    test::append_file(root / "sessions/log.jsonl", "{}\n");
    EXPECT_TRUE(recorder.saw(root / "sessions/log.jsonl"));
}

// A watcher over a fresh root whose thread the test can hold inside the
// handler (at the first event of the file "gate"), so that changes made
// meanwhile are queued and then read together.
class HeldWatcher {
public:
    HeldWatcher() : root_(dir_ / "root") {
        fs::create_directories(root_);
        auto watcher = Watcher::create([this](Result<WatchEvent> result) { record(std::move(result)); });
        if (!watcher.ok() || !(*watcher)->watch_recursive(root_).ok()) throw std::runtime_error("no watcher");
        watcher_ = std::move(watcher).value();
    }

    const fs::path& root() const { return root_; }
    const Watcher& watcher() const { return *watcher_; }

    // Writes the gate and waits until the thread is held at its event.
    bool hold() {
        test::write_file(root_ / "gate", "");
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool saw(Kind kind, const fs::path& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_locked(kind, path) > 0; });
    }
    size_t count(Kind kind, const fs::path& path) {
        std::lock_guard lock(mutex_);
        return count_locked(kind, path);
    }

private:
    void record(Result<WatchEvent> result) {
        std::unique_lock lock(mutex_);
        if (!result.ok()) return;
        if (result->path == root_ / "gate" && !held_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        events_.push_back(std::move(*result));
        changed_.notify_all();
    }
    size_t count_locked(Kind kind, const fs::path& path) const {
        size_t n = 0;
        for (const auto& event : events_) n += event.kind == kind && event.path == path;
        return n;
    }

    test::TempDir dir_;
    const fs::path root_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
    std::vector<WatchEvent> events_;
    std::unique_ptr<Watcher> watcher_;  // last: stopped before the rest goes
};

TEST(Watcher, RepeatedChangesReadTogetherAreReportedOnce) {
    HeldWatcher held;
    const fs::path& root = held.root();
    ASSERT_TRUE(held.hold());
    // Alternating, so that the system does not merge them itself.
    for (int i = 0; i < 50; ++i) {
        test::append_file(root / "a.jsonl", "{}\n");
        test::append_file(root / "b.jsonl", "{}\n");
    }
    held.release();
    ASSERT_TRUE(held.saw(Kind::Modified, root / "a.jsonl"));
    ASSERT_TRUE(held.saw(Kind::Modified, root / "b.jsonl"));
    std::this_thread::sleep_for(kQuiet);
    for (const char* name : {"a.jsonl", "b.jsonl"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(held.count(Kind::Created, root / name), 1u);
        EXPECT_EQ(held.count(Kind::Modified, root / name), 1u);
    }
}

// More changes than the system queues: the ones past its limit are lost,
// among them the making of a directory, which is watched all the same.
TEST(Watcher, LostEventsAreReportedAndNewDirectoriesStillWatched) {
    const long queue_limit = std::stol(test::read_file("/proc/sys/fs/inotify/max_queued_events"));
    HeldWatcher held;
    const fs::path& root = held.root();
    ASSERT_TRUE(held.hold());
    const fs::path churn = root / "churn";
    for (long i = 0; i <= queue_limit / 2; ++i) {
        ASSERT_EQ(::mkdir(churn.c_str(), 0700), 0);
        ASSERT_EQ(::rmdir(churn.c_str()), 0);
    }
    fs::create_directories(root / "late/deep");
    held.release();
    ASSERT_TRUE(held.saw(Kind::Overflow, {}));
    EXPECT_TRUE(watches_become(held.watcher(), 3));
    test::write_file(root / "late/deep/log.jsonl", "{}\n");
    EXPECT_TRUE(held.saw(Kind::Created, root / "late/deep/log.jsonl"));
}

TEST(Watcher, ADirectoryRemovedOrMovedOutIsNoLongerWatched) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "gone/sub");
    fs::create_directories(root / "leaving/sub");
    fs::create_directories(dir / "outside");
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    ASSERT_TRUE(watcher->watch_recursive(root).ok());
    EXPECT_EQ(watcher->watched_directories(), 5u);

    fs::remove_all(root / "gone");
    fs::rename(root / "leaving", dir / "outside/leaving");
    ASSERT_TRUE(recorder.saw(root / "leaving"));
    EXPECT_TRUE(watches_become(*watcher, 1));

    const size_t before = recorder.event_count();
    test::write_file(dir / "outside/leaving/sub/log.jsonl", "{}\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.event_count(), before);
}

TEST(Watcher, LinksBelowARootAreNotFollowedButALinkedRootIs) {
    test::TempDir dir;
    fs::create_directories(dir / "target/inner");
    fs::create_directories(dir / "root");
    fs::create_directory_symlink(dir / "target", dir / "root/link");
    fs::create_directory_symlink(dir / "target", dir / "linked-root");
    Recorder recorder;
    auto watcher = make_watcher(recorder);

    ASSERT_TRUE(watcher->watch_recursive(dir / "root").ok());
    EXPECT_EQ(watcher->watched_directories(), 1u);
    test::write_file(dir / "target/inner/log.jsonl", "{}\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.event_count(), 0u);

    ASSERT_TRUE(watcher->watch_recursive(dir / "linked-root").ok());
    EXPECT_EQ(watcher->watched_directories(), 3u);
    test::append_file(dir / "target/inner/log.jsonl", "{}\n");
    EXPECT_TRUE(recorder.saw(dir / "linked-root/inner/log.jsonl"));
}

TEST(Watcher, ARootThatIsNoDirectoryIsNotFound) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "absent", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "file-link");
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    const std::pair<const char*, ErrorKind> cases[] = {
        {"absent", ErrorKind::NotFound},
        {"dangling", ErrorKind::NotFound},
        {"file", ErrorKind::NotFound},
        {"file-link", ErrorKind::NotFound},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        const auto status = watcher->watch_recursive(dir / name);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, kind);
    }
    EXPECT_EQ(watcher->watched_directories(), 0u);
    EXPECT_TRUE(watcher->watch_recursive(dir / "real").ok());
}

TEST(Watcher, PastTheCapOneErrorIsReportedAndTheRestStaysWatched) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    for (const char* sub : {"d1", "d2", "d3", "d4", "d5"}) fs::create_directories(root / sub);
    fs::create_directories(dir / "other");
    Recorder recorder;
    auto watcher = make_watcher(recorder, 3);

    ASSERT_TRUE(watcher->watch_recursive(root).ok());
    EXPECT_EQ(watcher->watched_directories(), 3u);
    ASSERT_TRUE(recorder.saw_error());
    EXPECT_EQ(recorder.errors().front().kind, ErrorKind::Busy);

    // A root that finds no room is refused.
    const auto refused = watcher->watch_recursive(dir / "other");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Busy);

    // A directory made later finds no room either: still one error.
    fs::create_directories(root / "d6");
    ASSERT_TRUE(recorder.saw(root / "d6"));
    test::write_file(root / "root.jsonl", "{}\n");
    EXPECT_TRUE(recorder.saw(root / "root.jsonl"));
    EXPECT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(watcher->watched_directories(), 3u);
}

// A root that is missing is waited for in the nearest directory above it:
// however it comes, it is reported once it is there, and watched with
// everything below it from then on.
TEST(Watcher, AMissingRootIsWatchedOnceItAppears) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& home)> make;  // makes home/.tool/data
    };
    const Case cases[] = {
        {"made at once with a file in it",
         [](const fs::path& home) { test::write_file(home / ".tool/data/p/first.jsonl", "{}\n"); }},
        {"made step by step",
         [](const fs::path& home) {
             fs::create_directory(home / ".tool");
             std::this_thread::sleep_for(kQuiet);
             fs::create_directory(home / ".tool/data");
         }},
        {"moved in whole",
         [](const fs::path& home) {
             fs::create_directories(home / "staging/data/p");
             fs::rename(home / "staging", home / ".tool");
         }},
        {"after a file of the same name",
         [](const fs::path& home) {
             test::write_file(home / ".tool", "x");
             std::this_thread::sleep_for(kQuiet);
             fs::remove(home / ".tool");
             fs::create_directories(home / ".tool/data");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path home = dir / "home", root = home / ".tool/data";
        fs::create_directories(home);
        Recorder recorder;
        auto watcher = make_watcher(recorder);
        ASSERT_TRUE(watcher->watch_when_present(root).ok());
        EXPECT_EQ(watcher->watched_directories(), 1u) << "only the home, for the name .tool";

        // The home's other entries are neither reported nor watched.
        test::write_file(home / ".bash_history", "ls\n");
        fs::create_directories(home / "work/deep");
        test::write_file(home / "work/deep/notes.txt", "x");
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(recorder.event_count(), 0u);

        c.make(home);
        ASSERT_TRUE(recorder.saw(root));
        EXPECT_EQ(recorder.events().front().kind, Kind::Created);
        const size_t before = recorder.event_count();
        test::write_file(root / "later.jsonl", "{}\n");
        EXPECT_TRUE(recorder.saw(root / "later.jsonl", before));
        EXPECT_TRUE(recorder.errors().empty());
    }
}

// A root removed, or moved away with a directory above it, is waited for
// again: what went is no longer watched where it went, and the root is
// reported and watched when it comes back.
TEST(Watcher, ARootThatGoesIsWaitedForAgain) {
    const struct {
        const char* what;
        std::function<void(const fs::path& home)> go;
    } cases[] = {
        {"the tool's folder removed", [](const fs::path& home) { fs::remove_all(home / ".tool"); }},
        {"the root removed", [](const fs::path& home) { fs::remove_all(home / ".tool/data"); }},
        {"the tool's folder moved away", [](const fs::path& home) { fs::rename(home / ".tool", home / "old-tool"); }},
        {"the root moved away", [](const fs::path& home) { fs::rename(home / ".tool/data", home / "old-data"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path home = dir / "home", root = home / ".tool/data";
        fs::create_directories(root / "p");
        Recorder recorder;
        auto watcher = make_watcher(recorder);
        ASSERT_TRUE(watcher->watch_when_present(root).ok());

        c.go(home);
        std::this_thread::sleep_for(kQuiet);
        // Nothing of the old tree is reported any more, wherever it went.
        const size_t gone = recorder.event_count();
        for (const char* moved : {"old-tool/data/p", "old-data/p"})
            if (fs::exists(home / moved)) test::write_file(home / moved / "stale.jsonl", "{}\n");
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(recorder.event_count(), gone);

        test::write_file(root / "p/again.jsonl", "{}\n");
        ASSERT_TRUE(recorder.saw(root, gone));
        // The root is reported once it is watched; "p", made just after it,
        // may be watched a moment later (on its own creation event), so a
        // change in it is made again until the watcher has caught up.
        bool changed = false;
        for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
            const size_t back = recorder.event_count();
            test::append_file(root / "p/again.jsonl", "{}\n");
            changed = recorder.saw(root / "p/again.jsonl", back);
        }
        EXPECT_TRUE(changed);
    }
}

// A root that is a file (a database a variable names) is watched through
// its directory: its own changes are reported, its neighbours' are not.
TEST(Watcher, ARootThatIsAFileReportsOnlyItsOwnChanges) {
    test::TempDir dir;
    const fs::path db = dir / "tool/state.db";
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    ASSERT_TRUE(watcher->watch_when_present(db).ok());

    fs::create_directories(dir / "tool");
    test::write_file(dir / "tool/neighbour.db", "x");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(recorder.event_count(), 0u);

    test::write_file(db, "x");
    ASSERT_TRUE(recorder.saw(db));
    const size_t before = recorder.event_count();
    test::append_file(db, "y");
    EXPECT_TRUE(recorder.saw(db, before));
    test::append_file(dir / "tool/neighbour.db", "y");
    std::this_thread::sleep_for(kQuiet);
    for (const WatchEvent& e : recorder.events()) EXPECT_EQ(e.path, db);
}

TEST(Watcher, DestroyingAnIdleWatcherReturns) {
    test::TempDir dir;
    Recorder recorder;
    auto watcher = make_watcher(recorder);
    ASSERT_TRUE(watcher->watch_recursive(dir.path()).ok());
    // A hang, not a speed: the wait is far longer than any destruction takes.
    auto destroyed = std::async(std::launch::async, [&] { watcher.reset(); });
    ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
