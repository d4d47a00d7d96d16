/*
 * Tells Asio's cancellation error from every other exception by rethrowing `error`, which must
 * therefore not be null.
 */
#include "infra/runtime/task.hpp"

namespace ambrel::runtime::detail {

bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) { return e.code() == asio::error::operation_aborted; } catch (...) {
        return false;
    }
}

}  // namespace ambrel::runtime::detail
