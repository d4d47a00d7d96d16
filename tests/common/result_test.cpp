/*
 * Checks that CO_TRY and CO_TRY_ASSIGN in a coroutine go on after a success and co_return the
 * error after a failure, for results at hand and for awaited ones. The coroutine's outcome stays
 * in its promise, where the test reads it once the body has ended. An awaited result parks the
 * coroutine's handle in a vector that the test shares, and the test takes the handle out and
 * resumes it, so each suspension is stepped through on the test's own thread.
 */
#include "common/result.hpp"
#include "support/local.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrel {
namespace AMBREL_TEST_LOCAL {

// A coroutine that runs as soon as it is called and holds what it
// `co_return`s; the tests resume it by hand where it suspends.
template <class T>
class Job {
public:
    struct promise_type {
        // Empty until the body reaches a co_return, so answer() may be called only once done() is
        // true.
        std::optional<Result<T>> answer;
        Job get_return_object() { return Job(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Suspending at the end keeps the frame alive after the body is over. Without it the frame
        // would free itself, and done(), answer() and the destructor would touch freed memory.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Result<T> r) { answer.emplace(std::move(r)); }
        void unhandled_exception() { std::terminate(); }
    };
    explicit Job(std::coroutine_handle<promise_type> h) : h_(h) {}
    // The source is left with a null handle, so just one Job destroys the frame.
    Job(Job&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Job& operator=(Job&&) = delete;
    ~Job() {
        if (h_) h_.destroy();
    }
    bool done() const { return h_.done(); }
    Result<T>& answer() { return *h_.promise().answer; }

private:
    std::coroutine_handle<promise_type> h_;
};

// Hands out a result on resumption: `co_await` suspends until the test
// resumes the waiting coroutine (from `waiting`), as an answer from a
// thread or a socket would.
template <class T>
struct Later {
    Result<T> value;
    std::vector<std::coroutine_handle<>>* waiting;
    // Suspends even though the value is already here, so that the macros are tested across a real
    // suspension.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { waiting->push_back(h); }
    // Moves the value out, which lets move-only results through but allows a single await.
    Result<T> await_resume() { return std::move(value); }
};

Error failure(const char* message) { return Error{ErrorKind::Io, message, 5}; }

TEST(CoTry, PassesOnSuccessAndCoReturnsTheErrorOnFailure) {
    struct Case {
        Status first;
        Result<int> second;
        std::optional<int> answer;  // the coroutine's value, if it succeeds
        const char* error;          // else its error's message
        // Counts the macros passed: 0 when the first fails, 1 when the second does, 2 on success.
        int steps;                  // how far it got
    };
    const std::vector<Case> cases = {
        {ok_status(), 20, 21, nullptr, 2},
        {failure("first"), 20, std::nullopt, "first", 0},
        {ok_status(), failure("second"), std::nullopt, "second", 1},
    };
    for (const auto& c : cases) {
        int steps = 0;
        auto run = [&]() -> Job<int> {
            CO_TRY(c.first);
            ++steps;
            CO_TRY_ASSIGN(n, c.second);
            ++steps;
            co_return n + 1;
        };
        Job<int> job = run();
        ASSERT_TRUE(job.done());
        EXPECT_EQ(steps, c.steps);
        if (c.answer) {
            ASSERT_TRUE(job.answer().ok()) << job.answer().error().message;
            EXPECT_EQ(job.answer().value(), *c.answer);
        } else {
            ASSERT_FALSE(job.answer().ok());
            // The error as it was: kind, number and message.
            EXPECT_EQ(job.answer().error().kind, ErrorKind::Io);
            EXPECT_EQ(job.answer().error().sys_errno, 5);
            EXPECT_EQ(job.answer().error().message, c.error);
        }
    }
}

TEST(CoTry, TakesAwaitedResultsAcrossSuspensions) {
    std::vector<std::coroutine_handle<>> waiting;
    int evaluated = 0;
    // Counts its calls, so a macro that evaluated its expression twice would show.
    auto ask = [&](Result<std::unique_ptr<std::string>> r) {
        ++evaluated;
        return Later<std::unique_ptr<std::string>>{std::move(r), &waiting};
    };
    // The results are taken by value because they then live in the coroutine frame; references to
    // the caller's temporaries would dangle after the first suspension.
    auto run = [&](Result<std::unique_ptr<std::string>> a, Result<std::unique_ptr<std::string>> b) -> Job<std::string> {
        CO_TRY_ASSIGN(first, co_await ask(std::move(a)));
        CO_TRY(co_await ask(std::move(b)));
        co_return *first + "!";
    };

    Job<std::string> fine = run(std::make_unique<std::string>("hello"), std::make_unique<std::string>("x"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(fine.done());
        ASSERT_EQ(waiting.size(), 1u);
        auto h = waiting.back();
        // Emptied before resuming, because the resumed coroutine pushes its next handle here and
        // the next round expects exactly one.
        waiting.clear();
        h.resume();
    }
    ASSERT_TRUE(fine.done());
    ASSERT_TRUE(fine.answer().ok());
    EXPECT_EQ(fine.answer().value(), "hello!");
    EXPECT_EQ(evaluated, 2);

    Job<std::string> failing = run(failure("no answer"), std::make_unique<std::string>("x"));
    ASSERT_EQ(waiting.size(), 1u);
    waiting.back().resume();
    waiting.clear();
    ASSERT_TRUE(failing.done());
    ASSERT_FALSE(failing.answer().ok());
    EXPECT_EQ(failing.answer().error().message, "no answer");
    // Two calls from the first run plus one from this run make 3.
    EXPECT_EQ(evaluated, 3) << "the second question is never asked";
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel
