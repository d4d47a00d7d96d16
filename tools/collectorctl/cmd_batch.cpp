/*
 * Prints the next usage or content batch of one tool as a JSON document with its id in front, in
 * the shape the upload sends. The arguments are checked before the collector is opened, then the
 * batch is fetched, converted and printed. The printed `batch_id` is what `ack` takes to
 * acknowledge it.
 */
#include "app/sync/wire.hpp"
#include "cli.hpp"
#include "collector/collector.hpp"
#include "output.hpp"

namespace ambrel::cli {
namespace {

// A batch as the upload sends it (the documents of app/sync/wire.hpp), after its
// id: the document leaves the id out, and `ack` takes it.
Json with_batch_id(const std::string& batch_id, Json document) {
    Json out = Json::object();
    out["batch_id"] = batch_id;
    // `Json` keeps insertion order, so setting `batch_id` before this loop makes it the first key
    // printed. The document came in by value, which lets its members be moved out.
    for (auto& member : document.items()) out[member.key()] = std::move(member.value());
    return out;
}

Json usage_json(const UsageBatch& b) { return with_batch_id(b.batch_id, sync::usage_document(b)); }

Json content_json(const ContentBatch& b) {
    std::vector<Json> items;
    items.reserve(b.items.size());
    for (const ContentItem& item : b.items) items.push_back(sync::content_item(item));
    return with_batch_id(b.batch_id, sync::content_document(b.tool, std::move(items)));
}

}  // namespace

int cmd_batch(const Args& args) {
    if (args.positional.size() != 2 || (args.positional[0] != "usage" && args.positional[0] != "content"))
        return usage("usage: collectorctl batch usage|content TOOL [--data-dir D]");
    const auto tool = Tool::from_key(args.positional[1]);
    if (!tool) return usage("unknown tool \"" + args.positional[1] + "\"");
    CollectorOptions options;
    options.data_dir = data_dir(args);
    options.homes = ToolHomes{};
    auto collector = Collector::open(std::move(options));
    if (!collector.ok()) return fail(collector.error().message);
    if (args.positional[0] == "usage") {
        auto b = collector->next_usage_batch(*tool);
        if (!b.ok()) return fail(b.error().message);
        // With no batch to hand out this prints `null` and still ends with 0, so a caller can tell
        // it from a failure.
        print_json(b.value() ? usage_json(*b.value()) : Json(nullptr));
    } else {
        auto b = collector->next_content_batch(*tool);
        if (!b.ok()) return fail(b.error().message);
        print_json(b.value() ? content_json(*b.value()) : Json(nullptr));
    }
    return 0;
}

}  // namespace ambrel::cli
