// The uploads of one scan-and-upload pass: for each tool its usage batches,
// then the content items the service asked for again, then its content
// batches; each batch acknowledged to the collector only when the service's
// answer shows it took every row.

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "app/insights/local_stats.hpp"
#include "app/sync/service.hpp"
#include "app/sync/wire.hpp"

namespace ambrel::sync {
namespace {

const api::Attention kUnreadable{"Quorvel sent an answer this version can't read."};
const api::Retryable kFewerRows{"Quorvel accepted fewer rows than were sent. Retrying.", std::nullopt};
const api::Retryable kFewerItems{"Quorvel accepted fewer items than were sent. Retrying.", std::nullopt};

// What one call of `upload_batches` shares between its steps.
struct Upload {
    Engine& engine;
    const std::string& token;
    api::ClientConfig client;  // one copy for every request of the call
    api::Sleeper sleep;
};

api::ApiError local_error(const Error& error) { return api::Attention{"Local data error: " + error.message}; }

// The answer of a collector job that answers a Result, with both failures
// (the job's own and a lost reply) as "Local data error: {}".
template <class T>
api::ApiResult<T> local(Result<Result<T>> answer) {
    if (!answer.ok()) return local_error(answer.error());
    if (!answer->ok()) return local_error(answer->error());
    return std::move(answer).value().value();
}

Done local(Result<Status> answer) {
    if (!answer.ok()) return local_error(answer.error());
    if (!answer->ok()) return local_error(answer->error());
    return std::monostate{};
}

std::optional<uint64_t> count(const api::Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t now_epoch_ms(const Engine& engine) {
    const int64_t now = engine.clock.now_ms();
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// The answer's item check: every item sent was taken, not captured, or
// asked for again.
bool all_items_handled(const ContentAnswer& answer, size_t sent) {
    return saturating_add(answer.handled, answer.retry_item_ids.size()) == sent;
}

std::set<std::string> id_set(const ContentAnswer& answer) {
    return {answer.retry_item_ids.begin(), answer.retry_item_ids.end()};
}

bool listed(const std::set<std::string>& ids, const api::Json& item) {
    const auto id = item.find("item_id");
    return id != item.end() && id->is_string() && ids.contains(id->get_ref<const std::string&>());
}

asio::awaitable<api::ApiResult<ContentAnswer>> send_content(Upload& up, std::string body) {
    api::Request request = service_request(up.client, api::Method::Post, up.client.ingest_base, kContentPath, up.token);
    request.body = std::move(body);
    CO_TRY_ASSIGN(answer, co_await api::send_with_retry(std::move(request), up.sleep));
    co_return content_answer(answer);
}

// (Each job is a named local, not a temporary inside the co_await: GCC 12
// destroys such temporaries twice.)
asio::awaitable<Done> ack(Upload& up, std::string batch_id) {
    auto job = [id = std::move(batch_id)](Collector& c) { return c.ack(id); };
    Result<Status> acked = co_await with_collector(up.engine.jobs, std::move(job));
    co_return local(std::move(acked));
}

// Every pending usage batch of the tool, one after another; true when at
// least one was acknowledged.
asio::awaitable<api::ApiResult<bool>> upload_usage(Upload& up, Tool tool) {
    bool sent = false;
    for (;;) {
        auto job = [tool](Collector& c) { return c.next_usage_batch(tool); };
        auto answer = co_await with_collector(up.engine.jobs, std::move(job));
        CO_TRY_ASSIGN(next, local(std::move(answer)));
        if (!next) co_return sent;
        const UsageBatch& batch = *next;

        api::Request request =
            service_request(up.client, api::Method::Post, up.client.ingest_base, kIngestPath, up.token);
        request.body = usage_body(batch);
        CO_TRY_ASSIGN(reply, co_await api::send_with_retry(std::move(request), up.sleep));
        const std::optional<Accepted> accepted = read_accepted(reply);
        if (!accepted) co_return kUnreadable;
        // The tool accounts are not counted back.
        if (*accepted !=
            Accepted{batch.sessions.size(), batch.usage_hourly.size(), batch.commits.size(), batch.pr_links.size()})
            co_return kFewerRows;

        CO_TRY(co_await ack(up, batch.batch_id));
        sent = true;
    }
}

// Puts entries back at the end of the queue, unchanged.
template <class It>
void requeue(Engine& engine, It begin, It end) {
    engine.state.with([&](SyncState& state) {
        state.content_retry.insert(state.content_retry.end(), std::make_move_iterator(begin),
                                   std::make_move_iterator(end));
    });
}

// Entries taken out of the retry queue for a re-send: those from `settled`
// on go back to the queue when the sending coroutine unwinds through an
// exception (an abort at one of its waits). A frame destroyed without
// unwinding (the runtime stopping) leaves the queue alone: the engine may be
// gone by then.
struct ReturnOnUnwind {
    Engine& engine;
    std::vector<RetryItem>& moved;
    size_t settled = 0;
    const int exceptions = std::uncaught_exceptions();

    ~ReturnOnUnwind() {
        if (std::uncaught_exceptions() > exceptions && settled < moved.size())
            requeue(engine, moved.begin() + static_cast<ptrdiff_t>(settled), moved.end());
    }
};

// Sends the tool's queued items again, 200 at a time. Entries at the age
// limit are dropped unsent. An entry queued after now (the clock was set
// back) has age 0: it counts as new rather than as ancient, since its local
// row is already gone.
asio::awaitable<Done> resend_content(Upload& up, Tool tool) {
    const uint64_t now = now_epoch_ms(up.engine);
    std::vector<RetryItem> moved = up.engine.state.with([&](SyncState& state) {
        std::vector<RetryItem> mine;
        std::deque<RetryItem> others;
        for (RetryItem& entry : state.content_retry) {
            if (entry.tool == tool) {
                mine.push_back(std::move(entry));
            } else {
                others.push_back(std::move(entry));
            }
        }
        state.content_retry = std::move(others);
        return mine;
    });
    std::erase_if(moved, [now](const RetryItem& entry) {
        const uint64_t age = now > entry.queued_at ? now - entry.queued_at : 0;
        return age >= kRetryMaxAgeMs;
    });

    // A cycle aborted during a send (the sign-out) unwinds from its wait:
    // the entries not yet settled go back then too.
    ReturnOnUnwind unsettled{up.engine, moved};
    for (size_t start = 0; start < moved.size(); start += kResendChunk) {
        const auto chunk_begin = moved.begin() + static_cast<ptrdiff_t>(start);
        const auto chunk_end = moved.begin() + static_cast<ptrdiff_t>(std::min(moved.size(), start + kResendChunk));
        std::vector<api::Json> items;
        for (auto it = chunk_begin; it != chunk_end; ++it) items.push_back(it->item);
        const size_t sent = items.size();

        std::string body = compact(content_document(tool.key(), std::move(items)));
        api::ApiResult<ContentAnswer> answer = co_await send_content(up, std::move(body));
        if (!answer || !all_items_handled(answer.value(), sent)) {
            // This chunk and every one still waiting go back, as they were.
            requeue(up.engine, chunk_begin, moved.end());
            unsettled.settled = moved.size();
            if (!answer) co_return std::move(answer).error();
            co_return kFewerItems;
        }
        const std::set<std::string> again = id_set(answer.value());
        up.engine.state.with([&](SyncState& state) {
            for (auto it = chunk_begin; it != chunk_end; ++it)
                if (listed(again, it->item)) state.content_retry.push_back(std::move(*it));
        });
        unsettled.settled = static_cast<size_t>(chunk_end - moved.begin());
    }
    co_return std::monostate{};
}

// Queues the items of a sent document that the service asked for again,
// then trims the queue to its cap, oldest first.
void queue_retries(Engine& engine, Tool tool, const api::Json& items, const ContentAnswer& answer) {
    const std::set<std::string> again = id_set(answer);
    const uint64_t now = now_epoch_ms(engine);
    engine.state.with([&](SyncState& state) {
        for (const api::Json& item : items)
            if (listed(again, item)) state.content_retry.push_back(RetryItem{item, tool, now});
        while (state.content_retry.size() > kRetryCap) state.content_retry.pop_front();
    });
}

// Every captured content batch of the tool, without the items of sessions
// whose account is classed personal; those go with the acknowledgement.
asio::awaitable<Done> upload_content(Upload& up, Tool tool) {
    const std::optional<std::set<std::string>> personal_refs =
        up.engine.state.with([](const SyncState& state) { return state.personal_refs; });
    // Before the classes are known nothing may go: it could be personal.
    if (!personal_refs) co_return std::monostate{};

    for (;;) {
        auto batch_job = [tool](Collector& c) { return c.next_content_batch(tool); };
        auto batch_answer = co_await with_collector(up.engine.jobs, std::move(batch_job));
        CO_TRY_ASSIGN(next, local(std::move(batch_answer)));
        if (!next) co_return std::monostate{};
        ContentBatch& batch = *next;

        auto refs_job = [tool, refs = *personal_refs](Collector& c) {
            return local_stats::account_refs(c.db(), tool, refs);
        };
        auto refs_answer = co_await with_collector(up.engine.jobs, std::move(refs_job));
        CO_TRY_ASSIGN(personal, local(std::move(refs_answer)));
        // The batch's session ids are cut to 200 characters; so are these,
        // so a long id of a personal session still matches.
        std::set<std::string> withheld;
        for (const std::string& id : personal) withheld.insert(cut_chars(id, 200));
        std::erase_if(batch.items, [&](const ContentItem& item) { return withheld.contains(item.session_id); });

        if (!batch.items.empty()) {
            std::vector<api::Json> items;
            items.reserve(batch.items.size());
            for (const ContentItem& item : batch.items) items.push_back(content_item(item));
            const api::Json document = content_document(tool.key(), std::move(items));
            std::string body = compact(document);
            CO_TRY_ASSIGN(answer, co_await send_content(up, std::move(body)));
            if (!all_items_handled(answer, batch.items.size())) co_return kFewerItems;
            if (!answer.retry_item_ids.empty()) queue_retries(up.engine, tool, document["items"], answer);
        }
        // The acknowledgement deletes the batch's rows: sent, withheld and queued alike.
        CO_TRY(co_await ack(up, batch.batch_id));
    }
}

}  // namespace

std::optional<Accepted> read_accepted(const api::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto accepted = answer.find("accepted");
    if (accepted == answer.end() || !accepted->is_object()) return std::nullopt;
    Accepted counts;
    const std::pair<const char*, uint64_t*> members[] = {
        {"sessions", &counts.sessions},
        {"usage_hourly", &counts.usage_hourly},
        {"commits", &counts.commits},
        {"pr_links", &counts.pr_links},
    };
    for (const auto& [name, slot] : members) {
        const auto member = accepted->find(name);
        if (member == accepted->end()) return std::nullopt;
        const std::optional<uint64_t> n = count(*member);
        if (!n) return std::nullopt;
        *slot = *n;
    }
    return counts;
}

api::ApiResult<ContentAnswer> content_answer(const api::Json& body) {
    const api::Attention unexpected{"Unexpected answer."};
    if (!body.is_object()) return unexpected;
    const auto accepted = body.find("accepted");
    if (accepted == body.end()) return unexpected;
    const std::optional<uint64_t> taken = count(*accepted);
    if (!taken) return unexpected;

    ContentAnswer answer;
    if (const auto ids = body.find("retry_item_ids"); ids != body.end() && ids->is_array())
        for (const api::Json& id : *ids)
            if (id.is_string()) answer.retry_item_ids.push_back(id.get<std::string>());
    uint64_t not_captured = 0;
    if (const auto n = body.find("not_captured"); n != body.end()) not_captured = count(*n).value_or(0);
    answer.handled = saturating_add(*taken, not_captured);
    return answer;
}

asio::awaitable<Done> upload_batches(Engine& engine, const std::string& token) {
    Upload up{engine, token, client_snapshot(engine), sleeper(engine)};
    const bool policy_known =
        engine.state.with([](const SyncState& state) { return state.content_capture.has_value(); });
    for (const Tool tool : Tool::all()) {
        CO_TRY_ASSIGN(usage_sent, co_await upload_usage(up, tool));
        // Queued items wait until new usage of their tool reached the service.
        if (usage_sent) CO_TRY(co_await resend_content(up, tool));
        if (policy_known) CO_TRY(co_await upload_content(up, tool));
    }
    co_return std::monostate{};
}

}  // namespace ambrel::sync
