// A user's first run in the real window, against the development service: the
// welcome screen, the browser sign-in (the test plays the browser, following
// the page the program gave xdg-open to the sign-in address), consent, the
// overview, Sessions and one session's transcript, and the theme changed in
// Settings. Each step is saved as a screenshot
// (test-output/ambrel/journey-*.png).
#include <gtest/gtest.h>

#include <fstream>

#include "support/fetch.hpp"
#include "support/forwarded.hpp"
#include "window_world.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_until;

// Clicks the first element matching `selector` whose text holds `text`;
// false when there is none (yet) or it is disabled.
std::string click(const std::string& selector, const std::string& text) {
    return "(() => { const e = Array.from(document.querySelectorAll(" + Json(selector).dump() +
           ")).find(e => e.textContent.includes(" + Json(text).dump() +
           ") && !e.disabled); if (!e) return false; e.click(); return true; })()";
}

std::string exists(const std::string& selector) { return "!!document.querySelector(" + Json(selector).dump() + ")"; }

// A stand-in for xdg-open on PATH: it writes down the address it was given
// (for the sign-in, the file address of a page that forwards the browser).
fs::path fake_opener(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path script = dir / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (dir / "opened").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
    return dir / "opened";
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(JourneyWindow, SignInConsentSessionsTranscriptAndTheme) {
    test::WindowWorld world;
    ASSERT_NO_FATAL_FAILURE(world.generate_and_scan());
    settings::Settings s = world.settings();
    s.lookback_days = 3650;
    ASSERT_TRUE(settings::write_settings_file(s, world.data_dir()).ok());
    const fs::path opened = fake_opener(world.home() / "bin");
    ASSERT_NO_FATAL_FAILURE(world.start());

    // Welcome, then the browser's part of the sign-in.
    ASSERT_TRUE(world.until_page(click("button", "Log in with your browser")));
    world.screenshot("journey-1-welcome");
    ASSERT_TRUE(run_until([&] { return !first_line(opened).empty(); })) << "the browser was never opened";
    const std::string authorize = test::forwarded_address(first_line(opened));
    const test::Fetched page = test::fetch(world.service().ca_file(), {"GET", authorize});
    ASSERT_EQ(page.status, 200) << page.body;
    const test::Fetched allowed = test::fetch(world.service().ca_file(), {"GET", authorize + "&decision=allow"});
    ASSERT_EQ(allowed.status, 302) << allowed.body;
    const test::Fetched back = test::fetch({}, {"GET", allowed.headers.at("location")});
    EXPECT_EQ(back.status, 200) << back.body;

    // Consent: given on the sign-in page the user allowed (the consent screen,
    // when it shows, is answered too).
    const std::string consent_or_overview = "(() => { const start = " + click("button", "Start syncing") +
                                            "; return start || " + exists(".overview[aria-busy=\"false\"]") + "; })()";
    ASSERT_TRUE(world.until_page(consent_or_overview));
    ASSERT_TRUE(world.until_page(exists(".overview[aria-busy=\"false\"]")));
    world.screenshot("journey-2-overview");
    const settings::Settings signed_in = settings::read_settings_file(world.data_dir());
    EXPECT_TRUE(signed_in.consent_given);
    EXPECT_TRUE(signed_in.device_id.has_value());

    // Sessions and one transcript.
    ASSERT_TRUE(world.until_page(click("nav button, nav a", "Sessions")));
    ASSERT_TRUE(world.until_page(click("button.session-item", "")));
    ASSERT_TRUE(world.until_page(exists(".session-detail:not([aria-busy])")));
    world.screenshot("journey-3-transcript");

    // The theme, from Settings.
    ASSERT_TRUE(world.until_page(click("nav button, nav a", "Settings")));
    ASSERT_TRUE(world.until_page(click("[role=radio]", "Dark")));
    ASSERT_TRUE(run_until([&] { return settings::read_settings_file(world.data_dir()).theme == "dark"; }));
    test::run_for(std::chrono::milliseconds(500));
    world.screenshot("journey-4-settings-dark");
}

}  // namespace
}  // namespace ambrel::main
