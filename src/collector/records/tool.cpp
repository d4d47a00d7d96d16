/*
 * Converts tools to their key texts and back through one shared table.
 */
#include "collector/records/tool.hpp"

namespace ambrel {
namespace {
// Entries must stay in Tool::Value order, since position is the value both ways: "codex" at 1 is
// Tool::Codex.
constexpr std::array<std::string_view, Tool::kCount> kKeys = {
    "claude_code", "codex",    "cursor",    "copilot", "gemini_cli", "qwen_code", "opencode",
    "cline",       "roo_code", "kilo_code", "amp",     "windsurf",   "kiro"};
}

std::string_view Tool::key() const { return kKeys[v_]; }

std::optional<Tool> Tool::from_key(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return Tool(static_cast<Value>(i));
    return std::nullopt;
}

}  // namespace ambrel
