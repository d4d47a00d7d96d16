// The embedded web UI and the application configuration, as the build made
// them from ui/.
#include "app/shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::assets {
namespace AMBREL_TEST_LOCAL {

using nlohmann::json;

// True for "<prefix><8 characters of a content hash><suffix>".
bool hashed_name(std::string_view path, std::string_view prefix, std::string_view suffix) {
    // Comparing the lengths first fixes the middle part at exactly eight characters and keeps the
    // iterator arithmetic below in range, because prefix and suffix cannot overlap in a path that
    // passes. For the prefix "/assets/index-" and the suffix ".js" the only accepted length is 14
    // + 8 + 3 = 25.
    if (path.size() != prefix.size() + 8 + suffix.size()) return false;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    // Letters, digits, '_' and '-' are the URL-safe base64 alphabet. The cast to unsigned char is
    // needed because std::isalnum is undefined for negative values.
    return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// What a path of the table is, by its name; empty for an unexpected file.
std::string kind_of(std::string_view path) {
    // The page has a fixed name without a hash, so it is compared whole and does not go through
    // the patterns.
    if (path == "/index.html") return "page";
    // The order of the rows does not matter: two rows differ in prefix or suffix, so a path
    // matches at most one. Script and style share a prefix and are told apart by the suffix alone.
    static const std::vector<std::tuple<std::string, std::string, std::string>> kinds = {
        {"script", "/assets/index-", ".js"},
        {"style", "/assets/index-", ".css"},
        {"sample backend", "/assets/mock-", ".js"},
        {"sans 400", "/assets/ibm-plex-sans-latin-400-normal-", ".woff2"},
        {"sans 500", "/assets/ibm-plex-sans-latin-500-normal-", ".woff2"},
        {"sans 600", "/assets/ibm-plex-sans-latin-600-normal-", ".woff2"},
        {"mono 400", "/assets/ibm-plex-mono-latin-400-normal-", ".woff2"},
    };
    for (const auto& [kind, prefix, suffix] : kinds) {
        if (hashed_name(path, prefix, suffix)) return kind;
    }
    return "";
}

// Indexes the table by kind, so that tests can name a file without knowing its hash. The pointers
// refer to the table's own entries, not to copies.
std::map<std::string, const Asset*> by_kind() {
    std::map<std::string, const Asset*> kinds;
    for (const Asset& asset : embedded_assets()) {
        std::string kind = kind_of(asset.path);
        // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns a map. After a failure the loop goes on, an unexpected file is
        // kept under the empty kind, and of two files of one kind the later one stays.
        EXPECT_FALSE(kind.empty()) << "unexpected file " << asset.path;
        EXPECT_FALSE(kinds.contains(kind)) << "two files of the kind " << kind;
        kinds[kind] = &asset;
    }
    return kinds;
}

// Gives an empty string when the table has no page, so callers assert that the result is not empty
// before they look into it.
std::string page() {
    const Asset* index = find_asset("/index.html");
    return index ? std::string(index->bytes) : std::string();
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The texts between each `open` and the next `close` after it.
std::vector<std::string> between(const std::string& text, std::string_view open, std::string_view close) {
    std::vector<std::string> found;
    // The search resumes behind the closing text, so matches do not overlap. In "a(b)c(d)" with
    // "(" and ")" the first match starts at 1 and gives "b", the search goes on from 4, and the
    // second gives "d".
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        size_t end = text.find(close, at);
        // An opening text that is not closed ends the search, and what follows it is not reported.
        if (end == std::string::npos) break;
        found.push_back(text.substr(at, end - at));
        at = end + close.size();
    }
    return found;
}

// True when an attribute whose name starts with `name_prefix` (and goes on
// with letters) is set anywhere in the markup: " style=", " onclick=".
bool has_attribute(const std::string& html, std::string_view name_prefix) {
    // Attribute names in HTML ignore case, so the markup is lowered first; the prefix passed in
    // must therefore be lower case already.
    std::string text = lower(html);
    for (size_t at = text.find(name_prefix); at != std::string::npos; at = text.find(name_prefix, at + 1)) {
        // Only a name that follows white space counts, which leaves out the tail of a longer name
        // such as "font-style". The test for 0 comes first because there is no character before
        // the start.
        if (at == 0 || !std::isspace(static_cast<unsigned char>(text[at - 1]))) continue;
        // Skips the rest of the name and then any white space, so "on" finds both "onclick=" and
        // "onclick =". The word "on" in running text does not count, as no '=' follows it.
        size_t end = at + name_prefix.size();
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (end < text.size() && text[end] == '=') return true;
    }
    return false;
}

// Four characters become three bytes, so 152 characters need room for 114. The text must have at
// least two characters, because the padding is counted in the last two; the callers check the
// exact length of what they pass. Input that cannot be decoded gives an empty string.
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return "";
    out.resize(static_cast<size_t>(length));
    // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
    out.resize(out.size() - static_cast<size_t>(std::count(text.end() - 2, text.end(), '=')));
    return out;
}

TEST(Assets, TheTableHoldsThePageItsScriptStyleSheetAndFourFonts) {
    auto kinds = by_kind();
    std::set<std::string> expected = {"page", "script", "style", "sans 400", "sans 500", "sans 600", "mono 400"};
    // The sample backend is built from ui/src/mock whenever that exists.
    if (std::filesystem::exists(test::source_dir() / "ui/src/mock")) expected.insert("sample backend");
    std::set<std::string> found;
    for (const auto& [kind, asset] : kinds) found.insert(kind);
    // Comparing whole sets reports a missing kind as well as one too many.
    EXPECT_EQ(found, expected);

    const std::map<std::string, std::string> types = {
        {"page", "text/html; charset=utf-8"},
        {"script", "text/javascript; charset=utf-8"},
        {"sample backend", "text/javascript; charset=utf-8"},
        {"style", "text/css; charset=utf-8"},
        {"sans 400", "font/woff2"},
        {"sans 500", "font/woff2"},
        {"sans 600", "font/woff2"},
        {"mono 400", "font/woff2"},
    };
    for (const auto& [kind, asset] : kinds) {
        // at() throws for a kind without an entry here, so a new kind of file fails the test until
        // its content type is added.
        EXPECT_EQ(asset->content_type, types.at(kind)) << asset->path;
        EXPECT_FALSE(asset->bytes.empty()) << asset->path;
        // A WOFF2 file starts with the signature "wOF2", so this catches a font entry that holds
        // other data.
        if (asset->content_type == "font/woff2") { EXPECT_TRUE(asset->bytes.starts_with("wOF2")) << asset->path; }
    }
}

TEST(Assets, FindsExactlyThePathsOfTheTable) {
    auto assets = embedded_assets();
    ASSERT_FALSE(assets.empty());
    // The order check lets equal neighbours pass. Two entries with the same path are caught by the
    // next loop, since one lookup cannot return both addresses.
    EXPECT_TRUE(
        std::is_sorted(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
    for (const Asset& asset : assets) EXPECT_EQ(find_asset(asset.path), &asset) << asset.path;
    // Near misses: the lookup must not add a slash, supply an index page, ignore case or cut off a
    // query. "/zzz" sorts behind the paths the table is expected to hold, so the search also runs
    // off the end.
    for (std::string_view missing : {"", "/", "index.html", "/index.htm", "/index.html/", "/assets", "/assets/",
                                     "/INDEX.HTML", "/index.html?x=1", "/zzz"}) {
        EXPECT_EQ(find_asset(missing), nullptr) << missing;
    }
}

TEST(Assets, HoldTheBytesOfTheBuiltFilesAndTheConfiguration) {
    // The UI's build of this build tree, which the table was made from.
    std::filesystem::path dist = test::binary_dir() / "src/app/ui-dist";
    // The count covers the other direction. The loop shows that each built file is in the table,
    // and equal numbers then leave no room for an entry without a built file.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // generic_string() uses forward slashes on each platform, so a file assets/x.js below the
        // folder becomes "/assets/x.js", the form of the table's paths.
        std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
        const Asset* asset = find_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        // Compared inside EXPECT_TRUE, so a mismatch prints the path and not the contents of a
        // font or script.
        EXPECT_TRUE(asset->bytes == test::read_file(entry.path())) << path;
    }
    EXPECT_EQ(files, embedded_assets().size());
    EXPECT_EQ(app_config_json(), test::read_file(test::source_dir() / "ui/app-config.json"));
}

TEST(Assets, ThePageRefersOnlyToFilesOfTheTable) {
    std::string html = page();
    ASSERT_FALSE(html.empty());
    auto kinds = by_kind();
    // The space before the name keeps attributes such as data-src from matching.
    std::vector<std::string> sources = between(html, " src=\"", "\"");
    std::vector<std::string> links = between(html, " href=\"", "\"");
    // Equality with a list of one means the page has exactly one src and one href. A reference to
    // the sample backend would fail here too.
    EXPECT_EQ(sources, std::vector<std::string>{std::string(kinds["script"]->path)});
    EXPECT_EQ(links, std::vector<std::string>{std::string(kinds["style"]->path)});
    EXPECT_NE(html.find("<script type=\"module\""), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Quorvel Ambrel</title>"), std::string::npos);
}

// The content policy checked further down has only 'self' for scripts and styles, so a browser
// would refuse inline ones; markup that needs them would break only at run time.
TEST(Assets, ThePageHasNoInlineScriptOrStyle) {
    std::string html = page();
    ASSERT_FALSE(html.empty());
    std::string text = lower(html);
    // Every script element loads a file and is empty.
    std::vector<std::string> scripts = between(text, "<script", "</script>");
    EXPECT_EQ(scripts.size(), 1u);
    for (const std::string& script : scripts) {
        // The text starts right after "<script", so everything before the first '>' is the
        // element's attributes.
        std::string attributes = script.substr(0, script.find('>'));
        EXPECT_NE(attributes.find(" src=\""), std::string::npos) << script;
        // When the first '>' is also the last character, nothing stands between the opening and
        // the closing tag.
        EXPECT_EQ(script.find('>'), script.size() - 1) << script;
    }
    EXPECT_EQ(text.find("<style"), std::string::npos);
    EXPECT_FALSE(has_attribute(html, "style"));
    // Event handler attributes start with "on", so this one prefix covers onclick, onload and the
    // rest.
    EXPECT_FALSE(has_attribute(html, "on"));
    EXPECT_EQ(text.find("javascript:"), std::string::npos);
}

TEST(Assets, TheStyleSheetLoadsTheFourFontsFromTheTable) {
    auto kinds = by_kind();
    ASSERT_TRUE(kinds.contains("style"));
    std::string css(kinds["style"]->bytes);
    std::set<std::string> urls;
    for (std::string url : between(css, "url(", ")")) {
        // Quotes around an address are optional in CSS and are dropped here, so that both forms
        // compare equal to a table path.
        if (url.size() >= 2 && (url.front() == '"' || url.front() == '\'')) url = url.substr(1, url.size() - 2);
        urls.insert(url);
    }
    std::set<std::string> fonts;
    for (const char* kind : {"sans 400", "sans 500", "sans 600", "mono 400"}) {
        ASSERT_TRUE(kinds.contains(kind)) << kind;
        fonts.insert(std::string(kinds[kind]->path));
    }
    // Equal sets mean that each font is used and that no other address, such as one on another
    // host, is loaded.
    EXPECT_EQ(urls, fonts);
    // An @import may name its sheet in a plain quoted string, which the search for "url(" would
    // miss.
    EXPECT_EQ(css.find("@import"), std::string::npos);
}

TEST(AppConfig, HoldsTheIdentityAndTheWindow) {
    json config = json::parse(app_config_json());
    EXPECT_EQ(
        config["identity"],
        json::parse(R"({"product_name":"Quorvel Ambrel","version":"0.4.3","bundle_identifier":"com.quorvel.ambrel"})"));
    const json& window = config["window"];
    EXPECT_EQ(window["label"], "main");
    EXPECT_EQ(window["page"], "/index.html");
    // Ties the configuration to the table: the page the window opens must be an embedded file.
    EXPECT_NE(find_asset(window["page"].get<std::string>()), nullptr);
    EXPECT_EQ(window["title"], "Quorvel Ambrel");
    EXPECT_EQ(window["width"], 960);
    EXPECT_EQ(window["height"], 680);
    EXPECT_EQ(window["min_width"], 380);
    EXPECT_EQ(window["min_height"], 560);
    // The width has no upper limit, and that is expressed by leaving the key out.
    EXPECT_FALSE(window.contains("max_width"));
    EXPECT_EQ(window["created_at_start"], false);
    EXPECT_EQ(window["visible_when_built"], false);
    EXPECT_EQ(window["centered"], true);
    EXPECT_EQ(window["title_bar"], "overlay");
    EXPECT_EQ(window["background_color"], "#f8fafb");
    for (const char* on : {"decorations", "resizable", "minimizable", "maximizable", "closable", "focus_when_shown",
                           "focusable", "shadow", "title_hidden"}) {
        EXPECT_EQ(window[on], true) << on;
    }
    for (const char* off : {"fullscreen", "maximized", "transparent", "always_on_top", "always_on_bottom",
                            "on_all_workspaces", "content_protected", "skip_taskbar"}) {
        EXPECT_EQ(window[off], false) << off;
    }
}

TEST(AppConfig, ThePolicyAdmitsOnlyThePagesOwnFiles) {
    json config = json::parse(app_config_json());
    const json& policy = config["content_security_policy"];
    std::set<std::string> directives;
    // The names are collected first, so a directive that is added or dropped fails even though the
    // checks below look up only known ones.
    for (const auto& [directive, sources] : policy.items()) directives.insert(directive);
    EXPECT_EQ(directives, (std::set<std::string>{"default-src", "script-src", "style-src", "font-src", "img-src",
                                                 "connect-src", "base-uri", "form-action", "frame-src", "object-src"}));
    for (const char* self_only : {"default-src", "script-src", "style-src", "font-src"}) {
        EXPECT_EQ(policy[self_only], json::array({"'self'"})) << self_only;
    }
    EXPECT_EQ(policy["img-src"], json::array({"'self'", "data:"}));
    for (const char* none : {"base-uri", "form-action", "frame-src", "object-src"}) {
        EXPECT_EQ(policy[none], json::array({"'none'"})) << none;
    }
    // With the size fixed at two and both sources naming ambrel-ipc, no network address can be
    // among them.
    EXPECT_EQ(policy["connect-src"].size(), 2u);
    for (const auto& source : policy["connect-src"]) {
        std::string text = source.get<std::string>();
        EXPECT_TRUE(text.find("ambrel-ipc") != std::string::npos) << text;
    }
    // The development policy differs only in inline styles and the live-reload socket.
    json development = config["development"]["content_security_policy"];
    EXPECT_EQ(development["style-src"], json::array({"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(development["connect-src"].back(), "ws://localhost:5173");
    // Undoes the two permitted differences in a copy and then compares the whole, so a third
    // difference in any directive shows up. The socket has to be the last source, because the last
    // one is what gets removed.
    development["style-src"] = policy["style-src"];
    development["connect-src"].erase(development["connect-src"].size() - 1);
    EXPECT_EQ(development, policy);
}

TEST(AppConfig, TheUpdaterChecksPackagesWithAMinisignKey) {
    // Takes a copy, since the parsed document is a temporary that is gone after this statement.
    json updater = json::parse(app_config_json())["updater"];
    EXPECT_EQ(updater["endpoint"], "https://app.quorvel.com/downloads/Quorvel-Ambrel-latest.json");
    EXPECT_EQ(updater["windows_install_mode"], "passive");
    std::string key = updater["public_key"].get<std::string>();
    // The length follows from the file: 39 characters of comment, 16 of key id, a newline, 56 of
    // key line and a newline make 113 bytes, which base64 turns into 38 groups of four, or 152
    // characters.
    ASSERT_EQ(key.size(), 152u);
    // A public-key file: a comment line naming the key id, and the key line:
    // "Ed", the 8-byte key id (little-endian) and the 32-byte Ed25519 key.
    std::string file = base64_decode(key);
    const std::string comment = "untrusted comment: minisign public key ";
    // Fatal, because the positions below are computed from this prefix and the final newline.
    ASSERT_TRUE(file.starts_with(comment) && file.ends_with("\n")) << file;
    size_t line_end = file.find('\n');
    std::string key_id = file.substr(comment.size(), line_end - comment.size());
    // The 2 stands for the two newlines: with the first at 55 in 113 bytes, 113 - 55 - 2 leaves
    // the 56 characters of the key line.
    std::string key_line = file.substr(line_end + 1, file.size() - line_end - 2);
    ASSERT_EQ(key_id.size(), 16u) << file;
    ASSERT_EQ(key_line.size(), 56u) << file;
    std::string raw = base64_decode(key_line);
    // 2 + 8 + 32 bytes. As 42 divides by three, the 56 characters carry no padding.
    ASSERT_EQ(raw.size(), 42u);
    EXPECT_TRUE(raw.starts_with("Ed"));
    char id[17];
    // Reads raw[9] down to raw[2], which turns the little-endian id into the usual order with the
    // highest byte first. Each call writes two digits and a terminator that the next call
    // overwrites; the last terminator lands in id[16]. Without the cast a byte of 0x80 or more
    // could be sign-extended and print as more than two digits.
    for (int i = 0; i < 8; ++i) { std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(raw[9 - i])); }
    EXPECT_EQ(std::string(id), key_id);
}

TEST(AppConfig, GrantsThePageTheThirtyCommandsAndThreeFrameworkActions) {
    json permissions = json::parse(app_config_json())["permissions"];
    EXPECT_EQ(permissions["window"], "main");
    std::vector<std::string> commands = permissions["commands"].get<std::vector<std::string>>();
    std::set<std::string> unique(commands.begin(), commands.end());
    // The set below would hide a command listed twice; the count of the list itself shows it.
    EXPECT_EQ(commands.size(), 30u);
    EXPECT_EQ(unique, (std::set<std::string>{"get_state",
                                             "set_theme",
                                             "set_paused",
                                             "set_server",
                                             "set_autostart",
                                             "give_consent",
                                             "cancel_login",
                                             "sync_now",
                                             "open_dashboard",
                                             "set_auto_update",
                                             "check_update",
                                             "install_update",
                                             "login",
                                             "logout",
                                             "preview_payload",
                                             "tool_accounts",
                                             "set_account_class",
                                             "set_content_preference",
                                             "request_exemption",
                                             "withdraw_exemption",
                                             "stats_overview",
                                             "stats_models",
                                             "stats_projects",
                                             "list_sessions",
                                             "session_detail",
                                             "usage_limits",
                                             "claude_hook",
                                             "set_claude_hook",
                                             "recent_sessions",
                                             "rebuild_local_data"}));
    // These two events and the one window action are the three framework actions. Arrays compare
    // in order, so their order is fixed as well.
    EXPECT_EQ(permissions["events"], json::array({"listen", "unlisten"}));
    EXPECT_EQ(permissions["window_actions"], json::array({"start_dragging"}));
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::assets
