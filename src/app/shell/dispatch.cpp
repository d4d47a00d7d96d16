/*
 * Looks up a page call by name in one constant table and answers it through the caller's reply. A
 * row holds either a plain function, run before dispatch_command returns, or a coroutine, spawned
 * on the runtime's executor so that slow work leaves the calling thread free. Both paths parse the
 * arguments first and turn a parse error into the answer. The immediate commands that change
 * settings update the engine's shared copy, save it and then refresh the tray, so the snapshot
 * shown already holds the new value.
 */
#include "app/shell/dispatch.hpp"

#include <array>

#include "app/insights/commands.hpp"
#include "app/base/args.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/auth.hpp"
#include "app/sync/policy.hpp"
#include "app/sync/preview.hpp"
#include "app/sync/service.hpp"
#include "infra/runtime/blocking.hpp"
#include "infra/runtime/task.hpp"

namespace ambrel::main {

namespace {

using Answer = Result<std::string>;

Answer null_answer() { return std::string("null"); }
Answer refused(std::string_view text) { return err(ErrorKind::Invalid, std::string(text)); }

// ---------------------------------------------------------------------------
// The general commands, answered on the calling thread.

using Immediate = Answer (*)(App&, const args::Args&);

Answer get_state(App& app, const args::Args&) { return serialize(app.state()); }

Answer set_theme(App& app, const args::Args& a) {
    TRY_ASSIGN(theme, a.required_text("theme"));
    if (theme != "light" && theme != "dark" && theme != "system") return refused("Unknown theme");
    // apply_theme needs an existing window; without one the stored theme is enough, since
    // show_main_window passes it on when the window is built.
    if (app.shell().has_window()) app.shell().apply_theme(theme);
    app.engine().settings.with([&](settings::Settings& s) { s.theme = theme; });
    sync::save_settings(app.engine());
    app.refresh_tray();
    return null_answer();
}

Answer set_paused(App& app, const args::Args& a) {
    TRY_ASSIGN(paused, a.required_flag("paused"));
    app.apply_paused(paused);
    return null_answer();
}

// Both arguments are still checked before the refusal, so a call without "dashboard" gets that
// argument's error text and not kNotAvailable.
Answer set_server(App&, const args::Args& a) {
    TRY(a.required_text("dashboard"));
    TRY(a.required_text("ingest"));
    return refused(kNotAvailable);
}

// The flag goes to the shell and is not stored in the settings here; the refresh reads the login
// item back through engine.autostart_enabled. A failed change returns before the refresh.
Answer set_autostart(App& app, const args::Args& a) {
    TRY_ASSIGN(enabled, a.required_flag("enabled"));
    if (!app.shell().set_login_item(enabled).ok()) return refused("Couldn't change the login item.");
    app.refresh_tray();
    return null_answer();
}

// Consent is stored before the driver is woken, so that a run started by kRunNow finds it set.
Answer give_consent(App& app, const args::Args&) {
    app.engine().settings.with([](settings::Settings& s) { s.consent_given = true; });
    sync::save_settings(app.engine());
    app.refresh_tray();
    app.engine().trigger.send(sync::kRunNow);
    return null_answer();
}

Answer cancel_login(App& app, const args::Args&) {
    // The sender is taken out of the slot, so a second cancel finds nothing and still answers
    // null. The explicit reset is needed because a move alone need not empty the slot. Sending
    // waits until `with` has returned.
    auto cancel = app.engine().login_cancel.with([](auto& slot) {
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
    if (cancel) cancel->send(std::monostate{});
    return null_answer();
}

Answer sync_now(App& app, const args::Args&) {
    app.engine().trigger.send(sync::kRunNow);  // a closed channel is no error
    return null_answer();
}

Answer open_dashboard(App& app, const args::Args&) {
    app.open_dashboard_page();
    return null_answer();
}

Answer set_auto_update(App& app, const args::Args& a) {
    TRY_ASSIGN(enabled, a.required_flag("enabled"));
    app.engine().settings.with([&](settings::Settings& s) { s.auto_update = enabled; });
    sync::save_settings(app.engine());
    app.refresh_tray();
    return null_answer();
}

// ---------------------------------------------------------------------------
// The commands that run as tasks.

using Started = asio::awaitable<Answer> (*)(App&, args::Args);

// A command of the data directory's table (app/insights/commands.hpp), on the
// blocking pool; one the table lacks is not served by this build. A job that
// panicked answers "Something went wrong reading local data." (claude_hook:
// the panic's own text).
asio::awaitable<Answer> from_table(App& app, args::Args a) {
    const commands::Command* command = commands::find(a.command());
    if (!command) co_return refused(kNotAvailable);
    const std::filesystem::path data_dir = app.engine().data_dir;
    const bool own_panic_text = a.command() == "claude_hook";
    insights::LoadShare& loads = app.stats_loads();
    // The job owns copies of the path and the arguments because it runs on another thread; `loads`
    // is a reference into the App, which must outlive the job.
    auto job = [command, data_dir, &loads, a = std::move(a)] {
        return command->run_shared ? command->run_shared(loads, data_dir, a) : command->run(data_dir, a);
    };
    auto answer = co_await runtime::run_blocking(app.engine().runtime.blocking(), std::move(job));
    // ok() tells whether the job ended without a panic. Its value is the command's own answer, so
    // an error the command returned passes through unchanged.
    if (answer.ok()) co_return std::move(answer).value();
    if (own_panic_text) co_return answer.error();
    co_return err(ErrorKind::Internal, "Something went wrong reading local data.");
}

// This can stay open for the whole sign-in wait, up to 300 seconds; as a task it leaves the
// calling thread free to take the cancel_login that ends it.
asio::awaitable<Answer> login(App& app, args::Args) { co_return co_await auth::login_command(app); }

asio::awaitable<Answer> logout(App& app, args::Args) { co_return co_await sync::logout_command(app.engine()); }

asio::awaitable<Answer> tool_accounts(App& app, args::Args) {
    co_return co_await sync::tool_accounts_command(app.engine());
}

asio::awaitable<Answer> set_account_class(App& app, args::Args a) {
    CO_TRY_ASSIGN(ref, a.required_text("accountRef"));
    CO_TRY_ASSIGN(account_class, a.required_text("class"));
    co_return co_await sync::set_account_class_command(app.engine(), std::move(ref), std::move(account_class));
}

asio::awaitable<Answer> check_update(App& app, args::Args) {
    co_return co_await updater::check_update_command(app.engine());
}

asio::awaitable<Answer> install_update(App& app, args::Args) {
    co_return co_await updater::install_update_command(app.engine());
}

asio::awaitable<Answer> set_content_preference(App& app, args::Args a) {
    CO_TRY_ASSIGN(enabled, a.required_flag("enabled"));
    co_return co_await sync::set_content_preference_command(app.engine(), enabled);
}

asio::awaitable<Answer> request_exemption(App& app, args::Args a) {
    CO_TRY_ASSIGN(reason, a.required_text("reason"));
    co_return co_await sync::request_exemption_command(app.engine(), std::move(reason));
}

asio::awaitable<Answer> withdraw_exemption(App& app, args::Args) {
    co_return co_await sync::withdraw_exemption_command(app.engine());
}

asio::awaitable<Answer> preview_payload(App& app, args::Args) {
    co_return co_await sync::preview_command(app.engine());
}

asio::awaitable<Answer> recent_sessions(App& app, args::Args) {
    co_return co_await sync::recent_sessions(app.engine());
}

asio::awaitable<Answer> rebuild_local_data(App& app, args::Args) {
    co_return co_await app.local_data().rebuild(app.engine());
}

// Exactly one of `now` and `task` is set in a row. dispatch_command tests `now` first and then
// uses `task` without a test, so a row with neither must not exist.
struct Entry {
    std::string_view name;
    Immediate now = nullptr;
    Started task = nullptr;
};

// The count must match the rows: a surplus row does not compile, but a missing one leaves an entry
// with an empty name and two null pointers. The row order is also what command_names returns.
constexpr std::array<Entry, 30> kEntries{{
    {"get_state", get_state},
    {"set_theme", set_theme},
    {"set_paused", set_paused},
    {"set_server", set_server},
    {"set_autostart", set_autostart},
    {"give_consent", give_consent},
    {"cancel_login", cancel_login},
    {"sync_now", sync_now},
    {"open_dashboard", open_dashboard},
    {"set_auto_update", set_auto_update},
    {"login", nullptr, login},
    {"logout", nullptr, logout},
    {"tool_accounts", nullptr, tool_accounts},
    {"set_account_class", nullptr, set_account_class},
    {"set_content_preference", nullptr, set_content_preference},
    {"request_exemption", nullptr, request_exemption},
    {"withdraw_exemption", nullptr, withdraw_exemption},
    {"preview_payload", nullptr, preview_payload},
    {"check_update", nullptr, check_update},
    {"install_update", nullptr, install_update},
    {"recent_sessions", nullptr, recent_sessions},
    {"stats_overview", nullptr, from_table},
    {"stats_models", nullptr, from_table},
    {"stats_projects", nullptr, from_table},
    {"list_sessions", nullptr, from_table},
    {"session_detail", nullptr, from_table},
    {"usage_limits", nullptr, from_table},
    {"claude_hook", nullptr, from_table},
    {"set_claude_hook", nullptr, from_table},
    {"rebuild_local_data", nullptr, rebuild_local_data},
}};

constexpr std::array<std::string_view, kEntries.size()> names() {
    std::array<std::string_view, kEntries.size()> out{};
    for (size_t i = 0; i < kEntries.size(); ++i) out[i] = kEntries[i].name;
    return out;
}
constexpr auto kNames = names();

// Name and arguments are taken by value because the coroutine can run after dispatch_command has
// returned, when the caller's views may be gone. Both paths call the reply once.
asio::awaitable<void> run_started(App& app, Started task, std::string name, std::string args_json, Reply reply) {
    auto parsed = args::Args::parse(name, args_json);
    if (!parsed.ok()) {
        reply(parsed.error());
        co_return;
    }
    Answer answer = co_await task(app, std::move(parsed).value());
    reply(std::move(answer));
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool dispatch_command(App& app, std::string_view name, std::string_view args_json, Reply reply) {
    const Entry* entry = nullptr;
    for (const Entry& e : kEntries)
        if (e.name == name) entry = &e;
    if (!entry) return false;
    // For an immediate command the reply has been called by the time true is returned: "sync_now"
    // answers "null" first. For "logout", true can come back before the answer does.
    if (entry->now) {
        auto parsed = args::Args::parse(name, args_json);
        reply(parsed.ok() ? entry->now(app, parsed.value()) : Answer(parsed.error()));
        return true;
    }
    runtime::spawn(app.engine().runtime.executor(),
                   run_started(app, entry->task, std::string(name), std::string(args_json), std::move(reply)));
    return true;
}

}  // namespace ambrel::main
