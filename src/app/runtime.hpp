// The application's async runtime and the small primitives its tasks share.
//
// `Runtime` is one Asio io_context run by two worker threads ("ambrel-io-1",
// "ambrel-io-2") and a blocking pool for work that blocks (HTTP requests,
// reads of the store). Tasks are C++20 coroutines (`asio::awaitable`).
//
// Cancellation: every await here honours the awaiting coroutine's Asio
// cancellation slot. The primitives (`Channel`, `Oneshot`, `Clock::sleep`)
// then end with `WaitStatus::Aborted` (asio::error::operation_aborted); the
// awaits that answer a `Result` (`run_blocking`, `Task::join`,
// `sync::with_collector`) throw `asio::system_error(operation_aborted)`, as
// Asio's own operations do, so that an aborted task unwinds. Asio also throws
// that at the next co_await of a coroutine whose cancellation has been
// emitted. Emit a coroutine's cancellation only on its own executor (a
// strand); `Task::abort` does so from any thread.
//
// Panics (exceptions that escape a job or a task) are caught by
// `run_blocking`, `spawn` and the worker threads, logged (app/crash_log.hpp)
// and turned into the failure their caller expects.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/crash_log.hpp"
#include "common/result.hpp"

namespace ambrel::runtime {

// A move-only callable (std::move_only_function arrives only in C++23).
// Calling an empty one is undefined.
template <class Signature>
class MoveOnlyFunction;

template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
public:
    MoveOnlyFunction() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) MoveOnlyFunction(F&& f)
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args&&... args) = 0;
    };
    template <class F>
    struct Impl final : Base {
        template <class G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// A unit of work for a thread or a pool.
using Job = MoveOnlyFunction<void()>;

// How a wait ended.
enum class WaitStatus {
    Ready,    // a value arrived
    Closed,   // the sending side is gone: every channel sender, or a one-shot sender that never sent
    Aborted,  // the awaiting coroutine's cancellation slot was emitted
};

template <class T>
struct Waited {
    WaitStatus status = WaitStatus::Closed;
    std::optional<T> value;  // set exactly when `status` is Ready

    explicit operator bool() const { return status == WaitStatus::Ready; }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
    // The same as an Asio error: none, broken_pipe (Closed) or operation_aborted.
    std::error_code error() const {
        switch (status) {
            case WaitStatus::Ready: return {};
            case WaitStatus::Closed: return asio::error::broken_pipe;
            case WaitStatus::Aborted: return asio::error::operation_aborted;
        }
        return {};
    }
};

namespace detail {

// The one asynchronous wait parked on a channel or a one-shot, guarded by
// the owner's mutex. `resume` hands the end to the coroutine on its executor.
template <class T>
struct Parked {
    uint64_t id = 0;
    MoveOnlyFunction<void(Waited<T>)> resume;
};

template <class T, class State, class Take>
asio::awaitable<Waited<T>> wait_on(std::shared_ptr<State> state, Take take);

// One end of a channel or a one-shot: shares the state and runs `Release`
// on it when the end is dropped, replaced or reset.
template <class State, void (*Release)(State&)>
class End {
public:
    End() = default;
    explicit End(std::shared_ptr<State> state) : state_(std::move(state)) {}
    End(End&& other) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~End() { reset(); }

    void reset() {
        if (std::shared_ptr<State> state = std::move(state_)) Release(*state);
    }
    // Gives the state up without `Release`.
    std::shared_ptr<State> take() { return std::move(state_); }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace detail

// An unbounded first-in first-out channel: any number of senders, one
// receiver. `send` never blocks. The receiver either awaits values
// (`receive`, one wait at a time) or blocks a thread of its own
// (`receive_blocking`); once every sender is gone and the queue is empty,
// both report the end.
template <class T>
struct Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;  // for `receive_blocking`
        std::deque<T> queue;
        size_t senders = 0;
        bool receiving = true;
        std::optional<detail::Parked<T>> parked;
        uint64_t next_wait = 0;

        static std::shared_ptr<State> add_sender(const std::shared_ptr<State>& state);
        static void drop_sender(State& state);
        static void drop_receiver(State& state);
    };

    // A sending end; copies count as further senders.
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : end_(State::add_sender(other.end_.state())) {}
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            end_ = std::move(other.end_);
            return *this;
        }

        // Queues the value; false (and the value is dropped) when the
        // receiver is gone. Safe from any thread.
        bool send(T value) const;

    private:
        friend struct Channel;
        explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_sender> end_;
    };

    // The receiving end; dropping it (or `close`) drops the queued values and
    // makes later sends fail.
    class Receiver {
    public:
        Receiver() = default;

        // The next value; Closed when the queue is empty and every sender is
        // gone; Aborted when the awaiting coroutine is cancelled.
        asio::awaitable<Waited<T>> receive();
        // Blocks the calling thread for the next value; none when the queue
        // is empty and every sender is gone.
        std::optional<T> receive_blocking();
        // The next value when one is queued now; never waits.
        std::optional<T> try_receive();
        void close() { end_.reset(); }

    private:
        friend struct Channel;
        explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_receiver> end_;
    };

    static std::pair<Sender, Receiver> create();
};

// A one-shot reply: one value from one sender to one receiver. A sender
// dropped without sending closes the reply ("broken").
template <class T>
struct Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sending = true;  // the sender exists and has not sent
        bool receiving = true;
        std::optional<detail::Parked<T>> parked;
        uint64_t next_wait = 0;

        static void drop_sender(State& state);
        static void drop_receiver(State& state);
    };

    class Sender {
    public:
        Sender() = default;
        // Delivers the value; false when the receiver is gone or a value was
        // already sent. Safe from any thread.
        bool send(T value);

    private:
        friend struct Oneshot;
        explicit Sender(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_sender> end_;
    };

    class Receiver {
    public:
        Receiver() = default;
        // The value; Closed when the sender was dropped without sending (or
        // the value was already taken); Aborted when the awaiting coroutine
        // is cancelled.
        asio::awaitable<Waited<T>> wait();

    private:
        friend struct Oneshot;
        explicit Receiver(std::shared_ptr<State> state) : end_(std::move(state)) {}
        detail::End<State, &State::drop_receiver> end_;
    };

    static std::pair<Sender, Receiver> create();
};

// The io_context with its two worker threads, and the blocking pool.
class Runtime {
public:
    static constexpr size_t kBlockingThreads = 8;

    // Starts the workers and the pool. Also makes SIGPIPE harmless for the
    // process: a closed connection is an error value, never a signal.
    explicit Runtime(size_t blocking_threads = kBlockingThreads);
    // Stops the io_context (tasks still pending are destroyed, not finished)
    // and the pool (queued jobs are dropped), and joins every thread. A task
    // parked on a channel or one-shot whose other side outlives the runtime
    // must be aborted first.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// `void` as a value a channel can carry.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `fn` on the pool and answers its result. An exception that escapes
// `fn` is a panic: it is logged on the pool thread (at `where` unless it is
// a `main::Panic`) and the answer is an Internal error with its panic text;
// a job the pool dropped unrun answers an Internal error too. Cancelling the
// awaiting coroutine throws operation_aborted at once (`fn` runs on).
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(
    asio::thread_pool& pool, F fn, std::source_location where = std::source_location::current());

// How a spawned task ended. `value` when it returned; otherwise `aborted`
// when its abort (or the runtime stopping) ended it, else it panicked and
// `panic` holds the panic text (the crash line is written).
template <class T>
struct TaskEnd {
    std::optional<T> value;
    bool aborted = false;
    std::string panic;
};

template <class T>
class Task;

// Starts `body` on a new strand of `executor`. An exception escaping it is a
// panic, logged at `where` unless it is a `main::Panic`. (Use this rather
// than co_spawn with asio::detached, which drops an escaping exception
// silently.)
template <class T>
Task<T> spawn(asio::any_io_executor executor, asio::awaitable<T> body,
              std::source_location where = std::source_location::current());

// A coroutine running on a strand of its own, with its abort handle.
// Dropping the Task detaches the coroutine (it runs on).
template <class T>
class Task {
public:
    // Emits the task's cancellation on its strand; safe from any thread
    // while the runtime lives, and harmless once the task has ended.
    void abort() const;
    // Waits for the end (once). Cancelling the joining coroutine throws
    // operation_aborted; the task itself runs on.
    asio::awaitable<TaskEnd<ValueOf<T>>> join();

private:
    template <class U>
    friend Task<U> spawn(asio::any_io_executor, asio::awaitable<U>, std::source_location);
    Task(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal,
         typename Oneshot<TaskEnd<ValueOf<T>>>::Receiver done)
        : strand_(std::move(strand)), signal_(std::move(signal)), done_(std::move(done)) {}

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    typename Oneshot<TaskEnd<ValueOf<T>>>::Receiver done_;
};

// Wall-clock and monotonic time and sleeping, behind one seam so that tests
// replace them (see `ManualClock`). Safe from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual int64_t now_ms() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    // Waits `duration` (none when it is not positive, at most about a
    // century) on the awaiting coroutine's executor: no error when it
    // elapsed, operation_aborted when the coroutine was cancelled first.
    virtual asio::awaitable<std::error_code> sleep(std::chrono::milliseconds duration) = 0;
};

// The system's clocks and Asio timers.
Clock& system_clock();

// `clock.sleep` for a coroutine that ends when cancelled: throws
// asio::system_error(operation_aborted) when cancelled first.
asio::awaitable<void> sleep_on(Clock& clock, std::chrono::milliseconds duration);

// A clock for tests: it starts at `start_ms` and moves only when told.
// With `Sleeps::Instant` a sleep moves the clock on by its duration and ends
// at once (after letting other handlers run); with `Sleeps::UntilAdvanced` it
// waits until `advance` moves the clock to its end.
class ManualClock final : public Clock {
public:
    enum class Sleeps { Instant, UntilAdvanced };
    explicit ManualClock(int64_t start_ms = 1'700'000'000'000, Sleeps sleeps = Sleeps::Instant);

    int64_t now_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    asio::awaitable<std::error_code> sleep(std::chrono::milliseconds duration) override;

    // Moves both clocks on and ends the sleeps that are then over.
    void advance(std::chrono::milliseconds duration);
    // Every sleep asked for so far, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;
    // How many sleeps are waiting now.
    size_t sleepers() const;
    // Blocks the calling thread until at least `count` sleeps are waiting.
    void wait_for_sleepers(size_t count) const;

private:
    struct Sleeper {
        uint64_t id;
        std::chrono::milliseconds end;
        Oneshot<std::monostate>::Sender wake;
    };

    const Sleeps mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int64_t start_ms_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> asked_;
    std::vector<Sleeper> sleepers_;
    uint64_t next_sleeper_ = 0;
};

// ---------------------------------------------------------------------------
// Implementation of the templates above.

namespace detail {

// The pool threads carry a name in crash lines.
void name_blocking_thread();
// True when `error` is Asio's operation_aborted.
bool is_abort(const std::exception_ptr& error);

// Awaits the end of a wait on `state` (with `mutex`, `parked` and
// `next_wait`): `take`, called with the mutex held, gives the end when there
// already is one; otherwise the wait parks until the owner resumes it or the
// awaiting coroutine's cancellation slot fires. A second wait while one is
// parked ends at once with Aborted.
// Wakes that are posting a completion from a thread of their own. The
// completion may run, and its coroutine end, before the waker has dropped
// its copy of the executor; `Runtime`'s destructor waits for these before it
// destroys the io_context that the copies refer to.
inline std::atomic<int> wakes_in_flight{0};
struct WakeInFlight {
    WakeInFlight() { wakes_in_flight.fetch_add(1, std::memory_order_acq_rel); }
    ~WakeInFlight() { wakes_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
    WakeInFlight(const WakeInFlight&) = delete;
    WakeInFlight& operator=(const WakeInFlight&) = delete;
};

template <class T, class State, class Take>
asio::awaitable<Waited<T>> wait_on(std::shared_ptr<State> state, Take take) {
    if (!state) co_return Waited<T>{WaitStatus::Closed, std::nullopt};
    auto initiate = [&state, &take](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        MoveOnlyFunction<void(Waited<T>)> resume = [work = std::move(work),
                                                    handler = std::move(handler)](Waited<T> end) mutable {
            // The work guard travels with the completion and ends on the
            // context's own thread: once the completion is posted, the
            // waker must hold nothing that counts as the context's work,
            // for the context may finish and be destroyed at once.
            const WakeInFlight waking;
            auto executor = work.get_executor();
            asio::post(executor, [work = std::move(work), handler = std::move(handler),
                                  end = std::move(end)]() mutable { std::move(handler)(std::move(end)); });
        };

        std::unique_lock lock(state->mutex);
        std::optional<Waited<T>> now = take(*state);
        if (!now && state->parked) now = Waited<T>{WaitStatus::Aborted, std::nullopt};
        if (now) {
            lock.unlock();
            resume(std::move(*now));
            return;
        }
        const uint64_t id = ++state->next_wait;
        // The slot is set before the wait is visible to a waker, which may
        // resume the coroutine on another thread at once.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                std::shared_ptr<State> owner = weak.lock();
                if (!owner) return;
                std::unique_lock owner_lock(owner->mutex);
                if (!owner->parked || owner->parked->id != id) return;
                Parked<T> parked = std::move(*owner->parked);
                owner->parked.reset();
                owner_lock.unlock();
                parked.resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
            });
        }
        state->parked = Parked<T>{id, std::move(resume)};
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Waited<T>)>(std::move(initiate),
                                                                                            asio::use_awaitable);
}

// Takes the parked wait out of `state` (mutex held by the caller).
template <class T, class State>
std::optional<Parked<T>> unpark(State& state) {
    std::optional<Parked<T>> parked = std::move(state.parked);
    state.parked.reset();
    return parked;
}

}  // namespace detail

template <class T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create() {
    auto state = std::make_shared<State>();
    state->senders = 1;
    return {Sender(state), Receiver(state)};
}

template <class T>
std::shared_ptr<typename Channel<T>::State> Channel<T>::State::add_sender(const std::shared_ptr<State>& state) {
    if (state) {
        std::lock_guard lock(state->mutex);
        ++state->senders;
    }
    return state;
}

template <class T>
void Channel<T>::State::drop_sender(State& state) {
    std::optional<detail::Parked<T>> parked;
    bool last = false;
    {
        std::lock_guard lock(state.mutex);
        last = --state.senders == 0;
        // A parked wait means the queue is empty: the channel has ended.
        if (last) parked = detail::unpark<T>(state);
    }
    if (last) state.arrived.notify_all();
    if (parked) parked->resume(Waited<T>{WaitStatus::Closed, std::nullopt});
}

template <class T>
void Channel<T>::State::drop_receiver(State& state) {
    std::deque<T> dropped;
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.receiving = false;
        dropped.swap(state.queue);
        parked = detail::unpark<T>(state);
    }
    // The dropped values are destroyed outside the lock: their destructors
    // may use other channels, or this one.
    dropped.clear();
    if (parked) parked->resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
}

template <class T>
bool Channel<T>::Sender::send(T value) const {
    State* state = end_.state().get();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    if (!state->receiving) return false;
    if (std::optional<detail::Parked<T>> parked = detail::unpark<T>(*state)) {
        lock.unlock();
        parked->resume(Waited<T>{WaitStatus::Ready, std::move(value)});
        return true;
    }
    state->queue.push_back(std::move(value));
    lock.unlock();
    state->arrived.notify_one();
    return true;
}

template <class T>
asio::awaitable<Waited<T>> Channel<T>::Receiver::receive() {
    return detail::wait_on<T>(end_.state(), [](State& s) -> std::optional<Waited<T>> {
        if (!s.queue.empty()) {
            Waited<T> end{WaitStatus::Ready, std::move(s.queue.front())};
            s.queue.pop_front();
            return end;
        }
        if (s.senders == 0) return Waited<T>{WaitStatus::Closed, std::nullopt};
        return std::nullopt;
    });
}

template <class T>
std::optional<T> Channel<T>::Receiver::receive_blocking() {
    State* state = end_.state().get();
    if (!state) return std::nullopt;
    std::unique_lock lock(state->mutex);
    state->arrived.wait(lock, [state] { return !state->queue.empty() || state->senders == 0; });
    if (state->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state->queue.front()));
    state->queue.pop_front();
    return value;
}

template <class T>
std::optional<T> Channel<T>::Receiver::try_receive() {
    State* state = end_.state().get();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state->queue.front()));
    state->queue.pop_front();
    return value;
}

template <class T>
std::pair<typename Oneshot<T>::Sender, typename Oneshot<T>::Receiver> Oneshot<T>::create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
}

template <class T>
void Oneshot<T>::State::drop_sender(State& state) {
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.sending = false;
        parked = detail::unpark<T>(state);
    }
    if (parked) parked->resume(Waited<T>{WaitStatus::Closed, std::nullopt});
}

template <class T>
void Oneshot<T>::State::drop_receiver(State& state) {
    std::optional<T> dropped;
    std::optional<detail::Parked<T>> parked;
    {
        std::lock_guard lock(state.mutex);
        state.receiving = false;
        dropped.swap(state.value);
        parked = detail::unpark<T>(state);
    }
    dropped.reset();
    if (parked) parked->resume(Waited<T>{WaitStatus::Aborted, std::nullopt});
}

template <class T>
bool Oneshot<T>::Sender::send(T value) {
    // Sending uses the sender up: it is not dropped afterwards.
    std::shared_ptr<State> state = end_.take();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sending = false;
    if (!state->receiving) return false;
    if (std::optional<detail::Parked<T>> parked = detail::unpark<T>(*state)) {
        lock.unlock();
        parked->resume(Waited<T>{WaitStatus::Ready, std::move(value)});
        return true;
    }
    state->value.emplace(std::move(value));
    return true;
}

template <class T>
asio::awaitable<Waited<T>> Oneshot<T>::Receiver::wait() {
    return detail::wait_on<T>(end_.state(), [](State& s) -> std::optional<Waited<T>> {
        if (s.value) {
            Waited<T> end{WaitStatus::Ready, std::move(s.value)};
            s.value.reset();
            return end;
        }
        if (!s.sending) return Waited<T>{WaitStatus::Closed, std::nullopt};
        return std::nullopt;
    });
}

template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(asio::thread_pool& pool, F fn,
                                                               std::source_location where) {
    using R = std::invoke_result_t<F&>;
    using Answer = Result<ValueOf<R>>;
    auto [reply, answer] = Oneshot<Answer>::create();
    asio::post(pool, [fn = std::move(fn), reply = std::move(reply), where]() mutable {
        detail::name_blocking_thread();
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                reply.send(Answer(std::monostate{}));
            } else {
                reply.send(Answer(fn()));
            }
        } catch (...) {
            reply.send(Answer(err(ErrorKind::Internal, main::report_panic(std::current_exception(), where))));
        }
    });
    Waited<Answer> end = co_await answer.wait();
    if (end.status == WaitStatus::Aborted) throw asio::system_error(asio::error::operation_aborted);
    if (!end) co_return err(ErrorKind::Internal, "the blocking pool stopped before the job ran");
    CO_TRY_ASSIGN(value, std::move(*end));
    if constexpr (std::is_void_v<R>) {
        co_return Status{};
    } else {
        co_return std::move(value);
    }
}

namespace detail {

// The body of a spawned task: runs it and reports how it ended.
template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, typename Oneshot<TaskEnd<ValueOf<T>>>::Sender done,
                               std::source_location where) {
    TaskEnd<ValueOf<T>> end;
    std::exception_ptr escaped;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            end.value.emplace();
        } else {
            end.value.emplace(co_await std::move(body));
        }
    } catch (...) { escaped = std::current_exception(); }
    if (escaped) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (is_abort(escaped) && state.cancelled() != asio::cancellation_type::none) {
            end.aborted = true;
        } else {
            end.panic = main::report_panic(escaped, where);
        }
    }
    done.send(std::move(end));
}

template <class T>
asio::awaitable<TaskEnd<T>> join_task(typename Oneshot<TaskEnd<T>>::Receiver done) {
    Waited<TaskEnd<T>> end = co_await done.wait();
    if (end.status == WaitStatus::Aborted) throw asio::system_error(asio::error::operation_aborted);
    if (!end) co_return TaskEnd<T>{std::nullopt, true, {}};
    co_return std::move(*end);
}

}  // namespace detail

template <class T>
Task<T> spawn(asio::any_io_executor executor, asio::awaitable<T> body, std::source_location where) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto [done, end] = Oneshot<TaskEnd<ValueOf<T>>>::create();
    asio::co_spawn(strand, detail::run_task<T>(std::move(body), std::move(done), where),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return Task<T>(std::move(strand), std::move(signal), std::move(end));
}

template <class T>
void Task<T>::abort() const {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

template <class T>
asio::awaitable<TaskEnd<ValueOf<T>>> Task<T>::join() {
    return detail::join_task<ValueOf<T>>(std::move(done_));
}

}  // namespace ambrel::runtime
