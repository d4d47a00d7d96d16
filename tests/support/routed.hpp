// The files of a tool's home as discovery routes them, for the parser tests
// that read a fixture home file by file.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/tools/adapter.hpp"
#include "support/sink_checks.hpp"

namespace ambrel::test {

// Every regular file below each folder that the tool's adapter walks in
// `home` (or `home` itself when it is a file), with the kind its adapter
// gives; files it does not own are left out.
inline std::vector<std::pair<std::filesystem::path, FileKind>> routed(Tool tool, const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, FileKind>> out;
    const adapter::Adapter* a = adapter::of(tool);
    if (!a) return out;
    auto take = [&](const fs::path& p, int depth) {
        if (const FileKind kind = adapter::route(tool, p.native(), depth); kind != FileKind::None)
            out.emplace_back(p, kind);
    };
    for (const std::string_view folder : a->folders) {
        const fs::path root = folder.empty() ? home : home / folder;
        std::error_code ec;
        if (fs::is_regular_file(root, ec)) {
            take(root, 0);
            continue;
        }
        if (!fs::is_directory(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && !it->is_symlink()) take(it->path(), it.depth() + 1);
    }
    return out;
}

// Reads a routed file's bytes through its tool's adapter as a pass that
// starts at the beginning and reads to the end: every complete line, or the
// whole document. A database is read from `path`.
inline Status read_routed(Tool tool, const std::filesystem::path& path, FileKind kind, std::string_view bytes,
                          records::Sink& sink) {
    const adapter::Adapter& a = *adapter::of(tool);
    switch (kind) {
        case FileKind::Lines:
        case FileKind::ZstdLines:
            if (auto parser = a.lines(path, "", sink)) {
                for_each_line(bytes, false, [&](std::string_view line) { parser->line(line); });
                parser->finish();
            }
            return {};
        case FileKind::WholeJson: a.whole(path, bytes, sink); return {};
        case FileKind::Database: return a.database(path, sink);
        case FileKind::None: break;
    }
    return err(ErrorKind::Internal, "not a file of the tool");
}

}  // namespace ambrel::test
