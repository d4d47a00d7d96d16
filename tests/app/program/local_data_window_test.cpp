// A damaged store in the real window: the program starts signed in with the
// notice that the local data can't be read (the cause and the file) above the
// main screen, and the notice's button rebuilds the store from the tools'
// logs, after which the notice goes and the rows are uploaded. Screenshots:
// test-output/ambrel/local-data-*.png.
#include <gtest/gtest.h>

#include "window_world.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::run_until;

TEST(LocalDataWindow, TheNoticeNamesTheFileAndItsButtonRebuildsTheStore) {
    test::WindowWorld world;
    ASSERT_NO_FATAL_FAILURE(world.generate_and_scan());
    settings::Settings s = world.settings();
    s.lookback_days = 3650;
    ASSERT_NO_FATAL_FAILURE(world.sign_in(s));
    // The header overwritten: the file is no database any more.
    const fs::path store = world.data_dir() / "collector.sqlite";
    std::string bytes = test::read_file(store);
    std::fill(bytes.begin(), bytes.begin() + 100, '\0');
    test::write_file(store, bytes);
    ASSERT_NO_FATAL_FAILURE(world.start());

    const std::string notice = "document.querySelector('.local-data-notice')?.textContent ?? null";
    const auto text = world.until_page(notice);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->get<std::string>().find("local data can't be read"), std::string::npos) << *text;
    EXPECT_NE(text->get<std::string>().find(store.string()), std::string::npos) << *text;
    // Still signed in: the main screen is under the notice.
    EXPECT_TRUE(world.until_page("!!document.querySelector('nav')"));
    test::run_for(std::chrono::milliseconds(500));  // painted
    world.screenshot("local-data-damaged");
    EXPECT_EQ(test::read_file(store), bytes);
    const auto uploads = [&world] {
        size_t n = 0;
        for (const auto& request : world.service().requests())
            if (request.method == "POST" && request.route == "/v1/desktop/ingest") ++n;
        return n;
    };
    EXPECT_EQ(uploads(), 0u);

    ASSERT_TRUE(world.until_page(
        "(() => { const b = document.querySelector('.local-data-notice button'); if (!b) return false; b.click(); "
        "return true; })()"));
    ASSERT_TRUE(world.until_page("!document.querySelector('.local-data-notice')"));
    ASSERT_TRUE(run_until([&] { return uploads() > 0; }, std::chrono::seconds(60))) << "nothing was uploaded";
    test::run_for(std::chrono::milliseconds(500));
    world.screenshot("local-data-rebuilt");
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(world.data_dir()))
        if (entry.path().filename().string().starts_with("collector.damaged-") &&
            entry.path().extension() == ".sqlite") {
            ++aside;
            EXPECT_EQ(test::read_file(entry.path()), bytes);
        }
    EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace ambrel::main
