// Builders of Claude Code log lines for the engine's tests.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel::test {

// An assistant line with usage; `extra_usage` is spliced into the usage object.
inline std::string assistant_line(const std::string& ts, const std::string& msg_id, const std::string& request_id,
                                  int64_t input, int64_t output, int64_t cache_read = 0, int64_t cache_write = 0,
                                  const std::string& model = "claude-sonnet-4", const std::string& content = "[]") {
    // Every argument is pasted in unescaped, so the ids, the time and the model must hold no quote
    // or backslash, and `content` must be a complete JSON value such as []. The uuid joins
    // `msg_id` and `ts`: two lines of one message written at different times share message.id but
    // differ in uuid. The closing newline lets results be concatenated into a log with one object
    // per line.
    return "{\"type\":\"assistant\",\"timestamp\":\"" + ts + "\",\"uuid\":\"u-" + msg_id + "-" + ts +
           "\",\"requestId\":\"" + request_id +
           "\",\"cwd\":\"/work/project\",\"version\":\"2.0.1\",\"message\":{\"id\":\"" + msg_id + "\",\"model\":\"" +
           model + "\",\"usage\":{\"input_tokens\":" + std::to_string(input) +
           ",\"output_tokens\":" + std::to_string(output) +
           ",\"cache_read_input_tokens\":" + std::to_string(cache_read) +
           ",\"cache_creation_input_tokens\":" + std::to_string(cache_write) +
           ",\"service_tier\":\"standard\"},\"content\":" + content + "}}\n";
}

inline std::string user_line(const std::string& ts, const std::string& uuid, const std::string& text) {
    // `text` lands inside a JSON string as it is, so a quote or line break in it must arrive
    // already escaped.
    return "{\"type\":\"user\",\"timestamp\":\"" + ts + "\",\"uuid\":\"" + uuid +
           "\",\"cwd\":\"/work/project\",\"message\":{\"role\":\"user\",\"content\":\"" + text + "\"}}\n";
}

}  // namespace ambrel::test
