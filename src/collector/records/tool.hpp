// The thirteen assistant tools, in their fixed order, and their key texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ambrel {

class Tool {
public:
    enum Value : uint8_t {
        ClaudeCode,
        Codex,
        Cursor,
        Copilot,
        GeminiCli,
        QwenCode,
        OpenCode,
        Cline,
        RooCode,
        KiloCode,
        Amp,
        Windsurf,
        Kiro,
    };
    static constexpr size_t kCount = 13;

    constexpr Tool(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    constexpr size_t index() const { return v_; }

    // "claude_code", "codex", ... as stored in every `tool` column.
    std::string_view key() const;
    // Exact, case-sensitive match of a key; none for any other text.
    static std::optional<Tool> from_key(std::string_view key);
    // All thirteen, in order: the order of every walk over the tools.
    static constexpr std::array<Tool, kCount> all() {
        return {ClaudeCode, Codex,   Cursor,   Copilot, GeminiCli, QwenCode, OpenCode,
                Cline,      RooCode, KiloCode, Amp,     Windsurf,  Kiro};
    }

private:
    Value v_;
};

}  // namespace ambrel
