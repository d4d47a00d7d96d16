// Errors as values. A `Result<T>` holds either a value or an `Error`;
// `Result<void>` (alias `Status`) holds only the error. `TRY` and
// `TRY_ASSIGN` return early with the error; in a coroutine, `CO_TRY` and
// `CO_TRY_ASSIGN` `co_return` it.
//
// An `Error` carries a kind that code may branch on (retry a busy store,
// give up on corrupt input), the system error number when one caused it, and
// a message: the user-facing text, which no code inspects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ambrel {

enum class ErrorKind {
    NotFound,  // the thing asked for does not exist
    Busy,      // locked or busy: the same request may succeed later
    Corrupt,   // input that is damaged, malformed or of the wrong type
    Io,        // the system refused a read, a write or an open
    Refused,   // a peer (the service, a child process) said no or failed
    Invalid,   // a caller's argument that its decoder refuses
    Internal,  // a broken assumption of our own
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
    int sys_errno = 0;  // the errno behind it, 0 when none
};

inline Error err(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0}; }

// An error from a failed system call: the kind follows the number (ENOENT is
// NotFound, EAGAIN/EBUSY Busy, the rest Io) and the message is
// "<context>: <the system's text>", or the system's text alone when the
// context is empty.
Error from_errno(std::string_view context, int number);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T operator*() && { return std::get<0>(std::move(v_)); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// A result whose value is a result itself (a job that answers one), as one.
template <class T>
Result<T> flatten(Result<Result<T>> answer) {
    if (!answer.ok()) return std::move(answer).error();
    return std::move(answer).value();
}

// Prefixes the error of a failed result with "context: "; kind and number stay.
template <class T>
Result<T> with_context(Result<T> r, const std::string& context) {
    if (r.ok()) return r;
    Error e = std::move(r).error();
    e.message = context + ": " + e.message;
    return e;
}

}  // namespace ambrel

#define AMBREL_CONCAT_INNER(a, b) a##b
#define AMBREL_CONCAT(a, b) AMBREL_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression; on failure returns its error.
#define TRY(expr)                                                       \
    do {                                                                \
        auto&& ambrel_try_r = (expr);                                   \
        if (!ambrel_try_r.ok()) return std::move(ambrel_try_r).error(); \
    } while (0)

// Declares `var` from a Result-returning expression; on failure returns its error.
#define TRY_ASSIGN(var, expr)                                                                                       \
    auto AMBREL_CONCAT(ambrel_try_, __LINE__) = (expr);                                                             \
    if (!AMBREL_CONCAT(ambrel_try_, __LINE__).ok()) return std::move(AMBREL_CONCAT(ambrel_try_, __LINE__)).error(); \
    auto var = std::move(AMBREL_CONCAT(ambrel_try_, __LINE__)).value()

// In a coroutine: evaluates a result (of anything with `ok()` and `error()`,
// often `co_await`ed: `CO_TRY(co_await send(x))`); on failure `co_return`s
// its error. The result is held by value, as `TRY_ASSIGN` holds it.
#define CO_TRY(expr)                                                             \
    do {                                                                         \
        auto ambrel_co_try_r = (expr);                                           \
        if (!ambrel_co_try_r.ok()) co_return std::move(ambrel_co_try_r).error(); \
    } while (0)

// In a coroutine: declares `var` from a result; on failure `co_return`s its
// error.
#define CO_TRY_ASSIGN(var, expr)                                              \
    auto AMBREL_CONCAT(ambrel_co_try_, __LINE__) = (expr);                    \
    if (!AMBREL_CONCAT(ambrel_co_try_, __LINE__).ok())                        \
        co_return std::move(AMBREL_CONCAT(ambrel_co_try_, __LINE__)).error(); \
    auto var = std::move(AMBREL_CONCAT(ambrel_co_try_, __LINE__)).value()
