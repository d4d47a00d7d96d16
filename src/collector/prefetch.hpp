// Line logs read ahead of a pass by threads of their own, while a first
// import (or a long catch-up) works through its list: the pass takes each
// read in its own order and stores it on its own thread, so the store is the
// one a pass reading every file itself writes.
//
// A read is queued with the state the file was stored with when it was
// queued; the pass takes it only while its candidate and that state still
// hold, and only where the pass's own budget would have read the same bytes
// (see `Prefetch::take`). Otherwise the pass reads the file itself. A queued
// read no thread has begun yet is read by the pass that asks for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/line_read.hpp"

namespace ambrel {

class Prefetch {
public:
    // `threads`: at least 1.
    explicit Prefetch(unsigned threads);
    ~Prefetch();
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;

    // Queues a read of `c` from `stored` (none: from its start) within
    // `budget` bytes, unless one is queued for the same file, start and
    // budget already (one queued otherwise is dropped). `next`: the read is
    // wanted before every other queued, and the threads take it first.
    void queue(const Candidate& c, const std::optional<FileState>& stored, const SinkSettings& settings,
               uint64_t budget, bool next = false);
    // Whether a read of this path is queued (begun, done or waiting).
    bool queued(const std::string& path) const;
    // Bytes the queued reads may hold: what is left of each file, up to its
    // read's budget.
    uint64_t bytes_ahead() const { return bytes_ahead_; }
    size_t reads_ahead() const { return jobs_.size(); }
    // Waits until no queued read is waiting or being read.
    void wait();
    // Hands a read the pass has stored back, for a thread to free: its many
    // small blocks were mostly allocated by a thread, and freeing them there
    // is cheaper than on the pass's thread.
    void discard(LineRead read);

    // The queued read of `c`, made from `stored` with `settings`, when it
    // gives what reading it now with `budget` left would: waits for a
    // thread that has begun it, and reads it here when none has. None when
    // no such read is queued or the budget left would have read other bytes
    // (the read is dropped either way).
    std::optional<Result<LineRead>> take(const Candidate& c, const FileState* stored, const SinkSettings& settings,
                                         uint64_t budget, std::chrono::steady_clock::time_point deadline);

private:
    struct Job {
        Candidate candidate;
        std::optional<FileState> stored;
        SinkSettings settings;
        uint64_t budget = 0;
        uint64_t bytes = 0;  // counted in bytes_ahead_
        enum class Stage { Waiting, Reading, Done } stage = Stage::Waiting;
        std::optional<Result<LineRead>> read;
    };

    void work();
    Result<LineRead> run(const Job& job) const;
    void drop(const std::string& path);

    // Touched by the owner's thread only.
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
    uint64_t bytes_ahead_ = 0;
    // Shared with the threads, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // a read was queued, or the threads must stop
    std::condition_variable done_;  // a read is done
    std::deque<std::shared_ptr<Job>> waiting_;
    std::vector<LineRead> discarded_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ambrel
