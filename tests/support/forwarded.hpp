// The browser's first step of a sign-in: the program gives it the file
// address of a page that forwards it to the sign-in address. Reads the page
// as a browser follows it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace ambrel::test {

// The bytes of a "file://" address's path ("%XX" decoded); "" when it is
// not one.
inline std::string file_address_path(std::string_view address) {
    constexpr std::string_view kScheme = "file://";
    if (!address.starts_with(kScheme)) return "";
    std::string path;
    for (size_t i = kScheme.size(); i < address.size(); ++i) {
        if (address[i] == '%' && i + 2 < address.size()) {
            path += static_cast<char>(std::stoi(std::string(address.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            path += address[i];
        }
    }
    return path;
}

inline std::string html_unescape(std::string text) {
    const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities)
        for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += plain.size())
            text.replace(at, entity.size(), plain);
    return text;
}

// The text of an attribute value in double quotes that follows `start`
// in `page`, unescaped; none when there is none.
inline std::optional<std::string> quoted_after(const std::string& page, std::string_view start) {
    const size_t at = page.find(start);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + start.size();
    const size_t end = page.find('"', from);
    if (end == std::string::npos) return std::nullopt;
    return html_unescape(page.substr(from, end - from));
}

// Where the page that `opened` (the file address given to the browser)
// names sends the browser: its refresh's address, which its link names too.
// "" (with a test failure) when `opened` is no such page.
inline std::string forwarded_address(std::string_view opened) {
    const std::string path = file_address_path(opened);
    if (path.empty()) {
        ADD_FAILURE() << "not a file address: " << opened;
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    const std::optional<std::string> refresh =
        quoted_after(page.str(), "<meta http-equiv=\"refresh\" content=\"0;url=");
    const std::optional<std::string> link = quoted_after(page.str(), "<a href=\"");
    if (!refresh || !link) {
        ADD_FAILURE() << "no forwarding page at " << path << ": " << page.str();
        return "";
    }
    EXPECT_EQ(*refresh, *link);
    return *refresh;
}

}  // namespace ambrel::test
