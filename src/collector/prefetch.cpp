#include "collector/prefetch.hpp"

#include <algorithm>

namespace ambrel {
namespace {

// How long a thread may read one file: a pass's own deadline.
constexpr auto kReadDeadline = std::chrono::seconds(2);

}  // namespace

Prefetch::Prefetch(unsigned threads) {
    threads_.reserve(std::max(threads, 1u));
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

Prefetch::~Prefetch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

Result<LineRead> Prefetch::run(const Job& job) const {
    return read_line_log(job.candidate, job.stored ? &*job.stored : nullptr, job.settings, job.budget,
                         std::chrono::steady_clock::now() + kReadDeadline);
}

void Prefetch::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || !discarded_.empty(); });
        if (stopping_) return;
        if (!discarded_.empty()) {
            std::vector<LineRead> freed = std::move(discarded_);
            discarded_.clear();
            lock.unlock();
            freed.clear();
            lock.lock();
            continue;
        }
        std::shared_ptr<Job> job = std::move(waiting_.front());
        waiting_.pop_front();
        job->stage = Job::Stage::Reading;
        lock.unlock();
        Result<LineRead> read = run(*job);
        lock.lock();
        job->read = std::move(read);
        job->stage = Job::Stage::Done;
        done_.notify_all();
    }
}

void Prefetch::queue(const Candidate& c, const std::optional<FileState>& stored, const SinkSettings& settings,
                     uint64_t budget, bool next) {
    if (auto it = jobs_.find(c.path); it != jobs_.end()) {
        const Job& job = *it->second;
        if (job.candidate == c && job.stored == stored && job.settings.capture == settings.capture &&
            job.settings.installed_at == settings.installed_at && job.budget == budget)
            return;
        drop(c.path);
    }
    auto job = std::make_shared<Job>();
    job->candidate = c;
    job->stored = stored;
    job->settings = settings;
    job->budget = budget;
    const int64_t left = c.size - (stored ? stored->offset : 0);
    job->bytes = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(left, 0)), budget);
    bytes_ahead_ += job->bytes;
    jobs_.emplace(c.path, job);
    {
        std::lock_guard lock(mutex_);
        if (next) waiting_.push_front(std::move(job));
        else waiting_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Prefetch::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] {
        return std::all_of(jobs_.begin(), jobs_.end(),
                           [](const auto& job) { return job.second->stage == Job::Stage::Done; });
    });
}

void Prefetch::discard(LineRead read) {
    {
        std::lock_guard lock(mutex_);
        discarded_.push_back(std::move(read));
    }
    wake_.notify_one();
}

bool Prefetch::queued(const std::string& path) const { return jobs_.contains(path); }

void Prefetch::drop(const std::string& path) {
    auto it = jobs_.find(path);
    if (it == jobs_.end()) return;
    const std::shared_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    bytes_ahead_ -= job->bytes;
    std::lock_guard lock(mutex_);
    // A read no thread has begun is taken off the queue; one begun finishes
    // into the job, which its thread then lets go.
    if (job->stage == Job::Stage::Waiting) std::erase(waiting_, job);
}

std::optional<Result<LineRead>> Prefetch::take(const Candidate& c, const FileState* stored,
                                               const SinkSettings& settings, uint64_t budget,
                                               std::chrono::steady_clock::time_point deadline) {
    auto it = jobs_.find(c.path);
    if (it == jobs_.end()) return std::nullopt;
    const std::shared_ptr<Job> job = it->second;
    drop(c.path);
    const bool same_start = job->candidate == c && job->stored.has_value() == (stored != nullptr) &&
                            (!stored || *job->stored == *stored) && job->settings.capture == settings.capture &&
                            job->settings.installed_at == settings.installed_at;
    if (!same_start) return std::nullopt;

    std::optional<Result<LineRead>> read;
    {
        std::unique_lock lock(mutex_);
        if (job->stage != Job::Stage::Waiting) {
            done_.wait(lock, [&] { return job->stage == Job::Stage::Done; });
            read = std::move(job->read);
        }
    }
    // Not begun (dropped from the queue above): read here, with the pass's
    // own budget and deadline.
    if (!read) return read_line_log(c, stored, settings, budget, deadline);

    // A read that failed, read compressed data (whole, whatever the budget)
    // or found nothing to read is the same whatever the budget left. One
    // that ended before the budget left would have stopped it is too; one
    // that stopped at its budget is only when the budget left is the same.
    // Any other (one the pass's budget would have cut elsewhere, or that a
    // thread's deadline cut) the pass reads itself.
    if (!read->ok()) return read;
    const LineRead& r = read->value();
    if (r.compressed || !r.row) return read;
    if (r.finished && r.bytes < budget) return read;
    if (!r.finished && r.bytes >= job->budget && budget == job->budget) return read;
    return std::nullopt;
}

}  // namespace ambrel
