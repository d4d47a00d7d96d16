#include <iostream>

#include "cli.hpp"
#include "collector/accounts.hpp"
#include "collector/collector.hpp"
#include "output.hpp"

namespace ambrel::cli {
namespace {

namespace fs = std::filesystem;

// The first account that a reader finds in the homes, in their order.
template <class Read>
std::optional<accounts::Account> first_found(const homes::Paths& homes, Read read) {
    for (const auto& home : homes)
        if (auto a = read(home)) return a;
    return std::nullopt;
}

Json account_json(const std::optional<accounts::Account>& a) {
    if (!a) return nullptr;
    return Json{{"acct_tool", a->acct_tool}, {"email", opt(a->email)}, {"account_id", opt(a->account_id)},
                {"org_id", opt(a->org_id)},  {"plan", opt(a->plan)},   {"account_ref", opt(a->account_ref())}};
}

void print_text(std::string_view tool, const std::optional<accounts::Account>& a) {
    if (!a) {
        std::cout << tool << ": no account found\n";
        return;
    }
    std::cout << tool << ":\n";
    auto line = [](const char* name, const std::optional<std::string>& v) {
        std::cout << "  " << name << ": " << (v ? *v : "-") << "\n";
    };
    line("email", a->email);
    line("account_id", a->account_id);
    line("org_id", a->org_id);
    line("plan", a->plan);
    line("account_ref", a->account_ref());
}

}  // namespace

// The accounts a scan pass would read: the homes as the collector keeps them,
// each reader trying its tool's homes in order, the first account winning.
int cmd_accounts(const Args& args) {
    if (!args.positional.empty()) return usage("accounts takes no arguments");
    const ToolHomes homes = canonical_homes(ToolHomes::detect());
    const std::pair<Tool, std::optional<accounts::Account>> found[] = {
        {Tool::ClaudeCode, first_found(homes.claude,
                                       [](const fs::path& home) {
                                           // A home without a containing folder pairs with the empty path.
                                           return accounts::claude(
                                               home, home == home.root_path() ? fs::path() : home.parent_path());
                                       })},
        {Tool::Codex, first_found(homes.codex, [](const fs::path& home) { return accounts::codex(home); })},
        {Tool::Cursor, first_found(homes.cursor, [](const fs::path& home) { return accounts::cursor(home); })},
    };
    if (args.has("--json")) {
        Json out = Json::object();
        for (const auto& [tool, account] : found) out[std::string(tool.key())] = account_json(account);
        print_json(out);
        return 0;
    }
    for (const auto& [tool, account] : found) print_text(tool.key(), account);
    return 0;
}

}  // namespace ambrel::cli
