#include "app/sync/collector_thread.hpp"

#include <system_error>
#include <thread>

#include "infra/crash_log.hpp"
#include "infra/runtime/channel.hpp"
#include "platform/thread.hpp"

namespace ambrel::sync {

CollectorJobs spawn_collector(Collector collector) {
    auto [jobs, receiver] = runtime::Channel<CollectorJob>::create();
    try {
        std::thread(collector_worker, std::move(collector), std::move(receiver)).detach();
    } catch (const std::system_error& e) { main::panic(std::string("spawn collector thread: ") + e.what()); }
    return jobs;
}

void collector_worker(Collector collector, runtime::Channel<CollectorJob>::Receiver jobs) {
    platform::set_thread_name("collector");
    platform::lower_thread_priority();
    while (std::optional<CollectorJob> job = jobs.receive_blocking()) {
        try {
            (*job)(collector);
        } catch (...) {
            // Logged while the job still holds its reply, so the line is
            // written before its poster hears of the crash. There is no
            // restart: the queued jobs go, and later sends fail.
            main::report_panic(std::current_exception());
            jobs.close();
            return;
        }
    }
}

}  // namespace ambrel::sync
