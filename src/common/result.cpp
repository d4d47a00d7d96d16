/*
 * Turns a failed system call's errno into an `Error` that callers can branch on by kind.
 */
#include "common/result.hpp"

#include <cerrno>
#include <cstring>

namespace ambrel {

Error from_errno(std::string_view context, int number) {
    char buffer[256];
    // The text may lie outside `buffer`, so only the returned pointer is read.
    const char* text = ::strerror_r(number, buffer, sizeof buffer);  // the GNU variant gives the text
    ErrorKind kind = ErrorKind::Io;
    if (number == ENOENT || number == ENOTDIR) kind = ErrorKind::NotFound;
    else if (number == EAGAIN || number == EBUSY) kind = ErrorKind::Busy;
    std::string message;
    if (!context.empty()) message.append(context).append(": ");
    message.append(text);
    return Error{kind, std::move(message), number};
}

}  // namespace ambrel
