// The two documents an upload sends to the ingest service: the usage document
// of a `UsageBatch` and the content document of a tool's content items.
// Both are compact JSON with a fixed key order; an absent value is null,
// never a missing key, and the batch id is never part of a document. Texts
// are cut in characters (ids, names, branches and e-mails to 200, tool
// versions and model names to 100, remotes to 500), times to whole seconds,
// and invalid UTF-8 becomes U+FFFD, so a tree made here always serialises.
// Pure functions; they do not fail.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.hpp"

namespace ambrel::sync {

// The ingest base's paths the documents are posted to.
inline constexpr std::string_view kIngestPath = "/v1/desktop/ingest";
inline constexpr std::string_view kContentPath = "/v1/desktop/content";

// The usage document as a tree, keys in wire order (the upload preview
// prints it indented).
nlohmann::ordered_json usage_document(const UsageBatch& batch);
// The request body of kIngestPath.
std::string usage_body(const UsageBatch& batch);

// One item object of a content document, exactly as it is sent: the content
// retry queue keeps it and sends it again inside a later document.
nlohmann::ordered_json content_item(const ContentItem& item);
// A content document {"schema":1,"tool":…,"items":…} of item objects made by
// `content_item`, in the given order: a batch's items or re-sent ones.
nlohmann::ordered_json content_document(std::string_view tool, std::vector<nlohmann::ordered_json> items);
// The request body of kContentPath for these items of the tool.
std::string content_body(std::string_view tool, const std::vector<ContentItem>& items);

// The compact text of a document we send: no white space, non-ASCII as
// UTF-8 bytes, invalid UTF-8 replaced rather than thrown on.
std::string compact(const nlohmann::ordered_json& document);

}  // namespace ambrel::sync
