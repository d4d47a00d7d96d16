/*
 * Names the calling thread `ambrel-blocking`, keeping any name it already has.
 */
#include "infra/runtime/blocking.hpp"

#include "platform/thread.hpp"

namespace ambrel::runtime::detail {

void name_blocking_thread() {
    if (!platform::thread_name()) platform::set_thread_name("ambrel-blocking");
}

}  // namespace ambrel::runtime::detail
