#include "common/result.hpp"

#include <cerrno>
#include <cstring>

namespace ambrel {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::Busy: return "busy";
        case ErrorKind::Corrupt: return "corrupt";
        case ErrorKind::Io: return "i/o";
        case ErrorKind::Refused: return "refused";
        case ErrorKind::Invalid: return "invalid";
        case ErrorKind::Internal: return "internal";
    }
    return "internal";
}

Error from_errno(std::string_view context, int number) {
    char buffer[256];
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
