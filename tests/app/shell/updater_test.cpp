// Update checks and installation against the development service: the
// version rule, the manifest, the download's progress, the signature made
// with a key of the test's own, the install over temporary programs (both
// programs of a folder, an AppImage, a package manager's program left
// alone), the last heartbeat before the restart, and the background
// schedule.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/shell/updater.hpp"
#include "app/sync_harness.hpp"
#include "infra/runtime/clock.hpp"
#include "infra/runtime/task.hpp"
#include "support/local.hpp"
#include "support/test_signer.hpp"

namespace ambrel::updater {
namespace AMBREL_TEST_LOCAL {

using Json = nlohmann::json;
using test::SyncHarness;
using test::TestSigner;
using namespace std::chrono_literals;

// Install failures of different causes are all compared with this one text, and the configuration
// test holds install_failed_text() to it, so a change of wording must be made in both places.
const std::string kInstallFailed = "Couldn't install the update. Try again, or download it from app.quorvel.com.";
// The route carries version 0.4.4, so package_requests() does not count the download of a package
// published under another version, such as the 0.4.5 image.
constexpr std::string_view kPackageRoute = "/downloads/Quorvel-Ambrel-0.4.4-linux-x86_64";

// A ustar archive of `members` (path, bytes), as `tar -cf` writes one.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out;
    for (const auto& [path, bytes] : members) {
        // Each member starts with a 512-byte header block. Every field is written with replace()
        // over as many bytes as it inserts, so the length stays 512 and the fields keep their
        // offsets. The path must fit the 100 bytes before the mode field.
        std::string header(512, '\0');
        header.replace(0, path.size(), path);
        // Numbers are stored as octal text, padded with zeros to one digit less than the field, so
        // the NUL already in the header ends them. For a 10-byte member, octal(124, 12, 10) writes
        // "00000000012".
        const auto octal = [&header](size_t at, size_t width, uint64_t value) {
            char text[32];
            std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                          static_cast<unsigned long long>(value));
            header.replace(at, width - 1, text);
        };
        octal(100, 8, 0755);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, bytes.size());
        octal(136, 12, 1700000000);
        // Type '0' marks a regular file.
        header[156] = '0';
        // The length 8 is given because the text holds a NUL, at which a plain C string would end.
        // The literal is split because "\000" would be read as one escape, losing the two version
        // digits.
        header.replace(257, 8,
                       std::string("ustar\0"
                                   "00",
                                   8));
        // The format defines the checksum over the header with its own checksum field taken as
        // eight spaces, so the spaces must be in place before the sum is made.
        header.replace(148, 8, "        ");
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        // Width 7 writes six digits over the first six spaces; the last two spaces of the field
        // stay.
        octal(148, 7, sum);
        // The data is filled up to a whole block: 10 bytes get 502 zeros. The outer modulo turns
        // the 512 that an exact multiple would give into 0, so no empty block is added.
        out += header + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros end the archive.
    return out + std::string(1024, '\0');
}

// The package of a folder: both programs.
std::string programs_package(const std::string& ambrel, const std::string& statusline) {
    // With short contents each member takes a header block and a data block, so the package is 2 *
    // 1,024 + 1,024 = 3,072 bytes. The progress test relies on this size.
    return tar_of({{"bin/ambrel", ambrel}, {"bin/ambrel-statusline", statusline}});
}

// Both texts must parse for the answer to be true: a malformed candidate is refused, and so is a
// good candidate against an empty running version. The twenty-digit number stands for a part too
// large for 64 bits.
TEST(UpdateRuleTest, OnlyAHigherVersionIsNewer) {
    struct Case {
        std::string_view candidate, running;
        bool newer;
    };
    const Case cases[] = {
        {"0.4.4", "0.4.3", true},
        {"0.4.3", "0.4.3", false},
        {"0.4.2", "0.4.3", false},
        {"v0.4.4", "0.4.3", true},
        {"0.5.0", "0.4.99", true},
        {"1.0.0", "0.99.99", true},
        {"0.4.10", "0.4.9", true},  // numbers, not texts
        {"0.4.4-rc.1", "0.4.3", true},
        {"0.4.3-rc.1", "0.4.3", false},  // a pre-release ranks below its release
        {"0.4.3-rc.2", "0.4.3-rc.1", true},
        {"0.4.3-rc.10", "0.4.3-rc.9", true},
        {"0.4.3-rc.1", "0.4.3-1", true},  // words above numbers
        {"0.4.3-alpha.1", "0.4.3-alpha", true},
        {"0.4.3+build.2", "0.4.3", true},  // build metadata counts last
        {"0.4.3+build.2", "0.4.3+build.10", false},
        {"0.4.3", "0.4.3+build.1", false},
        // Not semantic versions: never newer.
        {"0.4", "0.4.3", false},
        {"0.4.4.1", "0.4.3", false},
        {"00.4.4", "0.4.3", false},
        {"0.4.4-", "0.4.3", false},
        {"0.4.4-rc..1", "0.4.3", false},
        {"0.4.4-01", "0.4.3", false},
        {"0.4.4+", "0.4.3", false},
        {"99999999999999999999.0.0", "0.4.3", false},
        {"", "0.4.3", false},
        {"latest", "0.4.3", false},
        {"0.4.4", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_newer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
}

TEST(UpdateRuleTest, TheManifestNamesThePackageOfThisPlatform) {
    const Json entry = {{"url", "https://example.com/ambrel"}, {"signature", "c2ln"}};
    // read_manifest() takes an api::Json, so the document is built with the test's JSON type,
    // written as text and parsed again.
    auto manifest = [&entry](Json version) {
        return api::Json::parse(
            Json{{"version", version}, {"notes", "Faster."}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
    };
    auto offer = read_manifest(manifest("0.4.4"), "0.4.3", "linux-x86_64");
    // There are two layers to check: the Result says whether the manifest could be read, and the
    // optional inside it whether it offers an update. Hence the double dereference below.
    ASSERT_TRUE(offer.ok() && offer->has_value());
    EXPECT_EQ(**offer, (sync::UpdateOffer{"0.4.4", "Faster.", "https://example.com/ambrel", "c2ln"}));

    // No update: the platform entry is not needed.
    for (const char* version : {"0.4.3", "0.4.2"}) {
        auto none = read_manifest(api::Json::parse(Json{{"version", version}}.dump()), "0.4.3", "linux-x86_64");
        ASSERT_TRUE(none.ok()) << version;
        EXPECT_FALSE(none->has_value()) << version;
    }

    // These must give an error and not an empty offer, because a check treats the two differently:
    // an error keeps the pending offer, while "no update" clears it.
    const std::string refused[] = {
        R"([])",
        R"({"notes":"x"})",
        R"({"version":4})",
        R"({"version":"four"})",
        R"({"version":"0.4.4"})",
        R"({"version":"0.4.4","platforms":{"darwin-aarch64":{"url":"https://e.com/a","signature":"s"}}})",
        R"({"version":"0.4.4","platforms":{"linux-x86_64":{"url":"http://e.com/a","signature":"s"}}})",
        R"({"version":"0.4.4","platforms":{"linux-x86_64":{"url":"https://e.com/a"}}})",
        R"({"version":"0.4.4","notes":7,"platforms":{"linux-x86_64":{"url":"https://e.com/a","signature":"s"}}})",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(read_manifest(api::Json::parse(text), "0.4.3", "linux-x86_64").ok()) << text;
}

// The percentage is rounded down and held at 100, so 999 of 1,000 bytes still shows 99.
TEST(UpdateRuleTest, ProgressIsWholePercentOfTheContentLength) {
    EXPECT_EQ(download_percent(300, 1000), 30);
    EXPECT_EQ(download_percent(999, 1000), 99);
    EXPECT_EQ(download_percent(1000, 1000), 100);
    EXPECT_EQ(download_percent(1200, 1000), 100);  // a server that sent more
    // A length of zero must not be divided by: any byte received counts as complete, and none as
    // 0.
    EXPECT_EQ(download_percent(5, 0), 100);
    EXPECT_EQ(download_percent(0, 0), 0);
    // Without a length there is nothing to measure against, so the value stays 0 however much
    // arrives.
    EXPECT_EQ(download_percent(5000, std::nullopt), 0);
    EXPECT_EQ(download_percent(0, UINT64_MAX), 0);
    // Multiplying this count by 100 in 64 bits would overflow, so the plain received * 100 / total
    // cannot give this answer.
    EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 100);
    EXPECT_EQ(download_percent(uint64_t{5} << 30, uint64_t{10} << 30), 50);
}

TEST(UpdateRuleTest, TheConfigurationNamesTheEndpointAndKey) {
    const Options options = options_from_config(test::read_file(test::source_dir() / "ui/app-config.json"));
    EXPECT_EQ(options.endpoint, "https://app.quorvel.com/downloads/Quorvel-Ambrel-latest.json");
    EXPECT_FALSE(options.public_key.empty());
    EXPECT_EQ(options.current_version, "0.4.3");
    EXPECT_EQ(options.platform, "linux-x86_64");
    // Text that is not JSON, or an endpoint of the wrong type, yields an empty endpoint and no
    // exception.
    EXPECT_EQ(options_from_config("not json").endpoint, "");
    EXPECT_EQ(options_from_config(R"({"updater":{"endpoint":7}})").endpoint, "");
    EXPECT_EQ(install_failed_text(), kInstallFailed);
    // The download's floor: 64 KiB a minute.
    EXPECT_EQ(options.rate_window, 60s);
    EXPECT_EQ(options.min_window_bytes, 65'536u);
}

// ---- against the development service ------------------------------------------------

class UpdaterTest : public ::testing::Test {
protected:
    // The stop heartbeat's 2 s bound runs on the test's clock, which moves
    // only when told: the heartbeat is always sent.
    UpdaterTest() : world_(SyncHarness::Options{.sleeps = runtime::ManualClock::Sleeps::UntilAdvanced}) {
        // The program files must exist before an install, and their contents differ so that a test
        // can tell which one was replaced or left alone.
        test::write_file(program_, "the running program");
        test::write_file(statusline_, "the running status line");
        std::filesystem::permissions(program_, std::filesystem::perms(0755));
        std::filesystem::permissions(statusline_, std::filesystem::perms(0755));
        auto options = std::make_shared<Options>();
        options->endpoint = world_.service().dashboard_base() + "/downloads/Quorvel-Ambrel-latest.json";
        // The public key belongs to signer_, so packages signed by it verify and those of another
        // TestSigner do not.
        options->public_key = signer_.public_key_config();
        options->place = platform::ProgramPlace{program_, std::nullopt};
        // The constructor does not create this folder. Only the package manager test writes a list
        // into it.
        options->package_lists = dir_ / "dpkg-info";
        // The restart is recorded and not carried out. The heartbeats are copied at that very
        // moment, which lets a test prove that the stop heartbeat came before the restart and not
        // merely at some time.
        options->restart = [this](const std::filesystem::path& program) {
            std::lock_guard lock(mutex_);
            restarts_.push_back(program);
            heartbeats_at_restart_ = world_.heartbeats();
            return ok_status();
        };
        // The raw pointer is taken before the options move into the engine, so that tests can
        // still change them. It does not keep them alive: after engine().updater is reset it must
        // not be used.
        options_ = options.get();
        engine().updater = std::move(options);
        // The progress is read first and mutex_ taken afterwards, so the state's lock and this one
        // are not held together. Repeated equal values are dropped, and a cleared progress is
        // recorded as nullopt, so progress_ is the sequence of distinct steps.
        engine().on_change = [this] {
            const auto progress = engine().state.with([](const sync::SyncState& s) { return s.update_progress; });
            std::lock_guard lock(mutex_);
            if (progress_.empty() || progress_.back() != progress) progress_.push_back(progress);
        };
    }

    sync::Engine& engine() { return world_.engine(); }

    // Package and signature are passed separately, so a test can publish bytes that differ from
    // the signed ones. A chunk size splits the sending into steps, which decides the progress
    // values seen.
    void publish(std::string version, std::string package, std::string signature, size_t chunk = 0,
                 bool content_length = true) {
        devservice::Release release;
        release.version = std::move(version);
        release.notes = "Faster sync.";
        release.package = std::move(package);
        release.signature = std::move(signature);
        release.chunk_size = chunk;
        release.content_length = content_length;
        world_.service().publish(std::move(release));
    }
    // Runs the command to its end. The answer is JSON text: the version and notes of an offer, or
    // "null" when there is none.
    Result<std::string> check() { return world_.run(check_update_command(engine())); }
    Result<std::string> install() { return world_.run(install_update_command(engine())); }
    std::optional<sync::UpdateOffer> pending() { return engine().state.copy().update; }
    std::optional<int> progress_now() { return engine().state.copy().update_progress; }

    // The progress values shown since the last call.
    std::vector<std::optional<int>> progress_shown() {
        std::lock_guard lock(mutex_);
        // Taking the values also empties the list, so tests call this after a check to discard
        // what the check itself recorded.
        return std::exchange(progress_, {});
    }
    std::vector<std::filesystem::path> restarts() {
        std::lock_guard lock(mutex_);
        return restarts_;
    }
    size_t package_requests() {
        size_t n = 0;
        // Each comparison adds 0 or 1. The count covers the whole test, so a test with several
        // rounds must compare with an earlier count.
        for (const std::string& route : world_.routes()) n += route == "GET " + std::string(kPackageRoute);
        return n;
    }
    // The bytes of a file that this process has open in the program's
    // folder (the package while it downloads, named or not); empty when none.
    std::string open_beside_program() {
        // The closing slash keeps a neighbouring folder whose name merely begins the same way from
        // matching.
        const std::string folder = program_.parent_path().string() + "/";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor may be closed between the listing and the reading of its link, by a
            // download on another thread for example. Such an entry is skipped and does not throw.
            std::error_code ec;
            const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
            // The file is opened through its /proc entry and not through the link's target,
            // because an unnamed file has no path that could be opened.
            if (!ec && target.string().starts_with(folder)) return test::read_file(entry.path());
        }
        return {};
    }
    // Installs in a task of its own, for a test that moves the clock
    // meanwhile.
    runtime::Task<Result<std::string>> install_in_background() {
        return runtime::spawn(world_.runtime().executor(), install_update_command(engine()));
    }
    // The answer of an install that has ended. One still running (after a
    // failure above) is aborted first, so that it cannot outlive the test.
    Result<std::string> answer_of(runtime::Task<Result<std::string>>& install) {
        install.abort();
        auto ended = world_.run(install.join());
        // No value means that the task was aborted or panicked. The error made here has a message
        // of its own, so a comparison with kInstallFailed fails and the test does not mistake an
        // abort for a failed install.
        if (!ended.value) return err(ErrorKind::Internal, "the install did not end by itself " + ended.panic);
        return std::move(*ended.value);
    }
    size_t manifest_requests() {
        size_t n = 0;
        for (const std::string& route : world_.routes()) n += route == "GET /downloads/Quorvel-Ambrel-latest.json";
        return n;
    }

    SyncHarness world_;
    test::TempDir dir_;
    TestSigner signer_;
    size_t files_in_bin() {
        // A directory_iterator also lists hidden files, so a leftover temporary file with a
        // leading dot is counted. The two programs alone give 2.
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(program_.parent_path()), {}));
    }
    // This initializer uses dir_, so dir_ must stay declared before both program paths.
    const std::filesystem::path program_ = dir_ / "bin" / "ambrel";
    const std::filesystem::path statusline_ = dir_ / "bin" / "ambrel-statusline";
    Options* options_ = nullptr;
    // Guards progress_, restarts_ and heartbeats_at_restart_, which the engine's callbacks fill
    // while the test's thread may be reading.
    std::mutex mutex_;
    std::vector<std::optional<int>> progress_;
    std::vector<std::filesystem::path> restarts_;
    std::vector<std::string> heartbeats_at_restart_;
};

// The running version here is 0.4.3, so an equal and a lower version both follow a real offer,
// which shows that the later check removes it and does not just fail to add one.
TEST_F(UpdaterTest, OnlyAHigherVersionIsOfferedAndAnOfferIsClearedByALaterCheck) {
    const std::string package(1000, 'n');
    publish("0.4.4", package, signer_.sign(package));
    auto answer = check();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    // The page gets the version and notes alone. The address and signature stay in the engine's
    // pending offer, from which the install takes them.
    EXPECT_EQ(Json::parse(*answer), (Json{{"version", "0.4.4"}, {"notes", "Faster sync."}}));
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->url, world_.service().dashboard_base() + "/downloads/Quorvel-Ambrel-0.4.4-linux-x86_64");
    EXPECT_EQ(Json::parse(serialize(sync::status_snapshot(engine())))["update"]["version"], "0.4.4");

    for (const char* version : {"0.4.3", "0.4.2"}) {
        publish(version, package, signer_.sign(package));
        EXPECT_EQ(*check(), "null") << version;
        EXPECT_FALSE(pending()) << version;
    }
    // The manifest is public: no credentials go with it.
    for (const auto& request : world_.service().requests()) {
        EXPECT_EQ(request.route, "/downloads/Quorvel-Ambrel-latest.json");
        // Header names are compared without regard to case, since HTTP allows any spelling of
        // them.
        for (const auto& header : request.headers) EXPECT_NE(strcasecmp(header.first.c_str(), "Authorization"), 0);
    }
    // One check that offers and two that do not: a check makes one manifest request and no more.
    EXPECT_EQ(manifest_requests(), 3u);
}

// The offer comes from the first, successful check. The failures after it cover an error status, a
// broken connection and answers that arrive but cannot be used.
TEST_F(UpdaterTest, AFailedCheckKeepsThePendingOffer) {
    const std::string package(10, 'n');
    publish("0.4.4", package, signer_.sign(package));
    ASSERT_TRUE(check().ok());

    const std::string manifest = "/downloads/Quorvel-Ambrel-latest.json";
    const devservice::Answer failures[] = {
        devservice::Answer::reply(500, R"({"error":"down"})"),    devservice::Answer::dropped(),
        devservice::Answer::reply(404, R"({"error":"gone"})"),    devservice::Answer::reply(200, "[]"),
        devservice::Answer::reply(200, R"({"version":"0.4.4"})"),  // no package for this platform
    };
    for (const devservice::Answer& failure : failures) {
        // Until removed: libcurl sends again once on a reused connection
        // that was dropped.
        world_.service().answer("GET", manifest, failure);
        auto answer = check();
        // A count of 0 takes the prepared answer away again, so the next failure starts from the
        // normal service.
        world_.service().answer("GET", manifest, failure, 0);
        ASSERT_FALSE(answer.ok()) << failure.status;
        EXPECT_EQ(answer.error().message, kCheckFailed) << failure.status;
        EXPECT_TRUE(pending()) << failure.status;
    }
    // A configuration without a usable address or key fails the same way.
    options_->endpoint = "http://" + world_.service().dashboard_base().substr(8) + manifest;
    EXPECT_EQ(check().error().message, kCheckFailed);
    // The good endpoint is put back first, so that the unusable key is the sole cause of the next
    // failure.
    options_->endpoint = world_.service().dashboard_base() + manifest;
    options_->public_key = "not a key";
    EXPECT_EQ(check().error().message, kCheckFailed);
    // This has to come last: the engine gives up the options here, and options_ points into them.
    engine().updater.reset();
    EXPECT_EQ(check().error().message, kCheckFailed);
    // One successful check and five failures make six requests. It is a lower bound because the
    // dropped connection may be tried twice.
    EXPECT_GE(manifest_requests(), 6u);
}

// Param: whether the package downloads to an unnamed file or (as on file
// systems without them) to a named one.
class UpdaterFileTest : public UpdaterTest, public ::testing::WithParamInterface<bool> {
protected:
    // The base constructor has already set options_ when this body runs. Each test of the fixture
    // then runs once per kind of file.
    UpdaterFileTest() { options_->unnamed_package_file = GetParam(); }
};

TEST_P(UpdaterFileTest, ASignedPackageReplacesBothProgramsAfterTheStopHeartbeat) {
    const std::string package = programs_package("new ambrel", "new status line");  // 3,072 bytes
    ASSERT_EQ(package.size(), 3072u);
    // Chunks of 922 bytes give the steps checked below: 922 / 3,072 is 30.01 %, 1,844 is 60.03 %,
    // 2,766 is 90.04 %, and the short last chunk completes it. With 921 the first step would round
    // down to 29.
    publish("0.4.4", package, signer_.sign(package), 922);
    ASSERT_TRUE(check().ok());
    (void)progress_shown();

    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(progress_shown(), (std::vector<std::optional<int>>{0, 30, 60, 90, 100}));
    EXPECT_EQ(test::read_file(program_), "new ambrel");
    EXPECT_EQ(test::read_file(statusline_), "new status line");
    EXPECT_EQ(std::filesystem::status(program_).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(statusline_).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(files_in_bin(), 2u);  // no temporary file
    // The restart gets the path with its links resolved, so the expected path must be made
    // canonical too; the temporary folder itself may lie behind a link.
    EXPECT_EQ(restarts(), (std::vector<std::filesystem::path>{std::filesystem::canonical(program_)}));
    EXPECT_EQ(heartbeats_at_restart_, (std::vector<std::string>{"stop"}));
    // The download, like the manifest, goes without credentials.
    for (const auto& request : world_.service().requests()) {
        // The rule is about downloads; requests to other routes of the service are not examined
        // here.
        if (!request.route.starts_with("/downloads/")) continue;
        for (const auto& header : request.headers) EXPECT_NE(strcasecmp(header.first.c_str(), "Authorization"), 0);
    }
}

TEST_F(UpdaterTest, WithoutAContentLengthTheProgressStaysAtZero) {
    const std::string package = programs_package(test::repeat("0123456789", 100), "s");
    publish("0.4.4", package, signer_.sign(package, TestSigner::Kind::Plain), 300, /*content_length=*/false);
    ASSERT_TRUE(check().ok());
    (void)progress_shown();
    ASSERT_TRUE(install().ok());
    // Each chunk reports 0 again and the recorder drops the repeats, so a single 0 remains. Even
    // the finished download does not jump to 100.
    EXPECT_EQ(progress_shown(), (std::vector<std::optional<int>>{0}));
    EXPECT_EQ(test::read_file(program_), test::repeat("0123456789", 100));
    EXPECT_EQ(restarts().size(), 1u);
}

// Each case breaks one thing, and several of them carry a valid signature over bad contents, so
// that the signature check passes and the later step has to refuse the package.
TEST_P(UpdaterFileTest, APackageThatFailsLeavesTheProgramsAndThePendingOffer) {
    const std::string package = programs_package(std::string(1000, 'n'), "s");
    std::string changed = package;
    // Byte 999 lies in the first program's data, which spans bytes 512 to 1,511. No header
    // changes, so the archive still reads well and the signature alone gives the change away.
    changed[999] = 'm';
    std::string damaged = package;  // a header's checksum no longer holds
    // This alters the stored path after its checksum was made. The case signs the damaged bytes,
    // so the refusal must come from reading the archive.
    damaged[1] = 'x';
    const std::string executable =
        "\x7f"
        "ELF the new program alone";
    // The second program has the right file name but is not in a bin folder, so it does not count
    // as the status-line program.
    const std::string lacking = tar_of({{"bin/ambrel", "a"}, {"share/ambrel-statusline", "s"}});
    // Two members end in bin/ambrel under different top folders, which leaves open which of them
    // is meant; the package is refused and neither is picked.
    const std::string twice = tar_of({{"bin/ambrel", "a"}, {"bin/ambrel-statusline", "s"}, {"x/bin/ambrel", "b"}});
    // The first member takes 512 + 1,000 + 24 = 1,536 bytes. The cut comes 100 bytes into the
    // second header, so one whole program is readable and must still not be installed.
    const std::string cut = package.substr(0, 1024 + 512 + 100);
    const TestSigner stranger;
    struct Case {
        const char* what;
        std::string package, signature;
        std::filesystem::path program;  // empty: the usual one
        bool missing = false;           // the download answers 404
        // The default of 1 GiB is far above these packages. The last case sets 3,071, below the
        // package's 3,584 bytes.
        size_t cap = size_t{1} << 30;   // the largest package taken
    };
    const std::filesystem::path blocked = dir_ / "a-file" / "ambrel";  // its folder is a file
    test::write_file(dir_ / "a-file", "x");
    const Case cases[] = {
        {"one changed byte", changed, signer_.sign(package), {}},
        {"another key", package, stranger.sign(package), {}},
        {"not a signature", package, "untrusted comment: nothing\n", {}},
        {"a target that can't be written", package, signer_.sign(package), blocked},
        {"a damaged archive", damaged, signer_.sign(damaged), {}},
        {"an archive cut short", cut, signer_.sign(cut), {}},
        {"one program alone (the status line would stay old)", executable, signer_.sign(executable), {}},
        {"an archive without the status-line program", lacking, signer_.sign(lacking), {}},
        {"a program twice", twice, signer_.sign(twice), {}},
        {"no package", package, signer_.sign(package), {}, true},
        {"a package over the size cap", package, signer_.sign(package), {}, false, 3071},
    };
    for (const Case& c : cases) {
        publish("0.4.4", c.package, c.signature);
        // Place and cap are set anew in every round, so that one case's values do not reach the
        // next.
        options_->place = platform::ProgramPlace{c.program.empty() ? program_ : c.program, std::nullopt};
        options_->max_package_bytes = c.cap;
        // A fresh check is needed in every round, because the install uses the signature held in
        // the pending offer.
        ASSERT_TRUE(check().ok()) << c.what;
        (void)progress_shown();
        // This is set after the check because the pattern matches the manifest's route as well. It
        // holds for one request, which is then the package's.
        if (c.missing) world_.service().answer("GET", "/downloads/*", devservice::Answer::reply(404, "{}"), 1);

        auto answer = install();
        ASSERT_FALSE(answer.ok()) << c.what;
        EXPECT_EQ(answer.error().message, kInstallFailed) << c.what;
        const auto shown = progress_shown();
        ASSERT_FALSE(shown.empty()) << c.what;
        // Even a failing install first shows 0 and at the end clears the progress. Were it left
        // set, the background checks would keep skipping their turns.
        EXPECT_EQ(shown.front(), 0) << c.what;
        EXPECT_EQ(shown.back(), std::nullopt) << c.what;
        EXPECT_FALSE(progress_now()) << c.what;
        EXPECT_TRUE(pending()) << c.what;
        EXPECT_EQ(test::read_file(program_), "the running program") << c.what;
        EXPECT_EQ(test::read_file(statusline_), "the running status line") << c.what;
        EXPECT_EQ(files_in_bin(), 2u) << c.what;
    }
    EXPECT_TRUE(restarts().empty());
    // No failure got as far as the stop heartbeat: it is sent after the programs are in place, so
    // a failed update does not report the running program as stopped.
    EXPECT_TRUE(world_.heartbeats().empty());
}

// Installed by the package manager (dpkg lists the file): the package
// manager updates it, and nothing is downloaded.
TEST_F(UpdaterTest, AProgramOfThePackageManagerIsNotReplaced) {
    const std::string package = programs_package("new ambrel", "new status line");
    publish("0.4.4", package, signer_.sign(package));
    ASSERT_TRUE(check().ok());
    (void)progress_shown();
    // Either program being listed is enough to refuse, since an install replaces both.
    for (const std::filesystem::path& listed : {program_, statusline_}) {
        test::write_file(dir_ / "dpkg-info" / "ambrel.list",
                         "/.\n/usr\n/usr/bin\n" + std::filesystem::canonical(listed).string() + "\n/usr/share\n");
        auto answer = install();
        ASSERT_FALSE(answer.ok()) << listed;
        EXPECT_EQ(answer.error().message, kInstallFailed);
        // The refusal comes before the progress is set, so the window shows no download that
        // starts and vanishes.
        EXPECT_TRUE(progress_shown().empty());
        EXPECT_TRUE(pending());
    }
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(test::read_file(program_), "the running program");
    EXPECT_EQ(test::read_file(statusline_), "the running status line");
    // Another package's list names nothing of ours.
    std::filesystem::rename(dir_ / "dpkg-info" / "ambrel.list", dir_ / "dpkg-info" / "other.list");
    // The renamed list still holds the status-line program's path from the last round. That the
    // install now succeeds shows that lists are chosen by file name and not by contents alone.
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(test::read_file(program_), "new ambrel");
    EXPECT_TRUE(restarts().size() == 1u);
}

// Run from an AppImage, the package is the new image, which replaces the
// image (never a file in its mount); an archive of programs does not.
TEST_F(UpdaterTest, AnAppImageIsReplacedByTheNewImage) {
    const std::filesystem::path image = dir_ / "Apps" / "Quorvel_Ambrel.AppImage";
    test::write_file(image,
                     "\x7f"
                     "ELF the running image");
    const std::filesystem::path mounted = dir_ / "mount" / "usr" / "bin" / "ambrel";
    test::write_file(mounted, "inside the image");
    // With an image given as the second value, the image is the target, although the running
    // program is the file inside the mount.
    options_->place = platform::ProgramPlace{mounted, image};

    const std::string archive = programs_package("a", "s");
    publish("0.4.4", archive, signer_.sign(archive));
    ASSERT_TRUE(check().ok());
    // The archive is correctly signed and would do for a folder. It fails here because an image
    // can be replaced by an executable image alone.
    EXPECT_EQ(install().error().message, kInstallFailed);
    EXPECT_EQ(test::read_file(image),
              "\x7f"
              "ELF the running image");

    const std::string next =
        "\x7f"
        "ELF the new image";
    publish("0.4.5", next, signer_.sign(next));
    ASSERT_TRUE(check().ok());
    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(test::read_file(image), next);
    EXPECT_EQ(std::filesystem::status(image).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(test::read_file(mounted), "inside the image");
    // The image is the sole entry of its folder, so neither the download nor a backup stays
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(image.parent_path()), {}), 1);
    // The restart must start the new image; the program in the mount still belongs to the old one.
    EXPECT_EQ(restarts(), (std::vector<std::filesystem::path>{std::filesystem::canonical(image)}));
}

// An archive as GNU tar writes it, under a top folder, with other files
// beside the programs (a prefix's whole tree).
TEST(UpdateInstallTest, AnArchiveMadeByTarInstallsBothPrograms) {
    test::TempDir dir;
    const std::filesystem::path tree = dir / "ambrel-0.4.4";
    test::write_file(tree / "bin" / "ambrel", "new ambrel");
    test::write_file(tree / "bin" / "ambrel-statusline", "new status line");
    test::write_file(tree / "share" / "applications" / "com.quorvel.ambrel.desktop", "[Desktop Entry]");
    // The folder name of 120 characters exceeds the 100-byte name field, so the gnu and pax
    // formats add extra records for it. The reader must get past these to find the programs.
    test::write_file(tree / "share" / std::string(120, 'n') / "long", "a path over 100 characters");
    const std::filesystem::path package = dir / "bin" / ".ambrel.package";
    test::write_file(dir / "bin" / "ambrel", "old");
    test::write_file(dir / "bin" / "ambrel-statusline", "old");
    // ustar comes last because its round removes the long path from the tree for good.
    for (const char* format : {"gnu", "pax", "ustar"}) {
        const std::string command = std::string("tar --format=") + format + " -cf '" + package.string() + "' -C '" +
                                    dir.path().string() + "' ambrel-0.4.4 2>/dev/null";
        if (std::string(format) == "ustar") {
            // ustar can't hold the long path: leave that file out.
            std::filesystem::remove_all(tree / "share" / std::string(120, 'n'));
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << format;
        const Target target = install_target(platform::ProgramPlace{dir / "bin" / "ambrel", std::nullopt});
        // The status-line program is looked for beside the main one, in the folder with its links
        // resolved.
        EXPECT_EQ(target.statusline, std::filesystem::canonical(dir / "bin") / "ambrel-statusline");
        Status installed = install_package(target, package);
        ASSERT_TRUE(installed.ok()) << format << ": " << installed.error().message;
        EXPECT_EQ(test::read_file(dir / "bin" / "ambrel"), "new ambrel") << format;
        EXPECT_EQ(test::read_file(dir / "bin" / "ambrel-statusline"), "new status line") << format;
        // A successful install uses up the package file, and tar writes it anew in the next round.
        EXPECT_FALSE(std::filesystem::exists(package)) << format;
        // The old contents are put back so that the next format has to replace them itself;
        // otherwise its checks would pass on the previous round's files.
        test::write_file(dir / "bin" / "ambrel", "old");
        test::write_file(dir / "bin" / "ambrel-statusline", "old");
    }
}

// A download that crawls (bytes still arriving) or stalls ends at the end of
// the first window, on the engine's clock, in which fewer bytes than the
// floor arrived: the install message, the progress cleared, the offer kept,
// nothing left beside the program. Meanwhile the package was in a file in
// the program's folder, not in memory.
TEST_F(UpdaterTest, ADownloadBelowTheFloorFails) {
    const std::string package = test::repeat("0123456789", 400);  // 4,000 bytes
    options_->rate_window = 60s;
    options_->min_window_bytes = 1000;
    struct Case {
        const char* what;
        devservice::Answer answer;
        // Tells whether any bytes arrive: a hanging answer sends none, so the file beside the
        // program is not examined for it.
        bool crawls;
        bool unnamed = true;  // the package's file
    };
    const Case cases[] = {
        {"crawling at 3 bytes a second", devservice::Answer::crawling(3), true},
        {"crawling into a named file", devservice::Answer::crawling(3), true, false},
        {"no answer at all", devservice::Answer::hanging(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options_->unnamed_package_file = c.unnamed;
        publish("0.4.4", package, signer_.sign(package));
        ASSERT_TRUE(check().ok());
        world_.service().answer("GET", std::string(kPackageRoute), c.answer);
        (void)progress_shown();
        // Requests add up over the cases, so the wait below looks for one more than before.
        const size_t sent = package_requests();

        auto install = install_in_background();
        // The rate watch must already be asleep when the clock moves. An earlier advance would
        // pass before its window begins, and the download would go on.
        EXPECT_TRUE(test::eventually([&] { return package_requests() > sent && world_.clock().sleepers() == 1; },
                                     "the download and its rate watch"));
        if (c.crawls) {
            EXPECT_TRUE(test::eventually([&] { return open_beside_program().size() >= 3; }, "the first bytes"));
            const std::string arrived = open_beside_program();
            // The bytes so far are the start of the package, which shows that they are written to
            // the file as they come.
            EXPECT_TRUE(package.starts_with(arrived)) << arrived;
        }
        // The window ends on the test's clock long before 1,000 bytes can come: at 3 bytes a
        // second they would take over five minutes of real time.
        world_.clock().advance(60s);
        EXPECT_TRUE(test::eventually([&] { return !progress_now(); }, "the end of the download"));
        const auto answer = answer_of(install);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message, kInstallFailed);
        EXPECT_EQ(progress_shown().back(), std::nullopt);
        EXPECT_TRUE(pending());
        EXPECT_EQ(test::read_file(program_), "the running program");
        EXPECT_EQ(files_in_bin(), 2u);
        // The rate watch has to end with its download. A sleeper left over would upset the count
        // that the next case waits for.
        EXPECT_EQ(world_.clock().sleepers(), 0u);
        world_.service().answer("GET", std::string(kPackageRoute), {}, 0);
    }
    EXPECT_TRUE(restarts().empty());
}

// A download slower than the service can send, but above the floor, is not
// cut at the end of a window.
TEST_F(UpdaterTest, ASlowDownloadAboveTheFloorIsInstalled) {
    const std::string package = programs_package("new ambrel", "new status line");  // 3,072 bytes in 6 s
    publish("0.4.4", package, signer_.sign(package));
    ASSERT_TRUE(check().ok());
    options_->rate_window = 60s;
    options_->min_window_bytes = 1000;
    world_.service().answer("GET", std::string(kPackageRoute), devservice::Answer::crawling(500));

    auto install = install_in_background();
    // Half of 3,072 is 1,536 bytes, above the floor of 1,000, so the clock may not move before
    // this point is reached.
    EXPECT_TRUE(test::eventually([&] { return progress_now().value_or(0) >= 50; }, "half the package"));
    world_.clock().advance(60s);  // 1,500 bytes or more in the first window
    // A successful install leaves the progress at 100 and is seen by its restart, while a failed
    // one clears the progress. Waiting for either keeps a failure from using up the whole wait.
    EXPECT_TRUE(test::eventually([&] { return !restarts().empty() || !progress_now(); }, "the end of the install"));
    const auto answer = answer_of(install);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(test::read_file(program_), "new ambrel");
    EXPECT_EQ(test::read_file(statusline_), "new status line");
    EXPECT_EQ(restarts().size(), 1u);
}

// The background checks skip their turns while a download runs; one that
// fails at the floor ends that, and the next turn checks again.
TEST_F(UpdaterTest, TheBackgroundChecksResumeAfterADownloadBelowTheFloor) {
    const std::string package = test::repeat("0123456789", 400);
    publish("0.4.4", package, signer_.sign(package));
    ASSERT_TRUE(check().ok());
    options_->first_check = 30s;
    options_->check_period = 6h;
    options_->rate_window = 60s;
    options_->min_window_bytes = 1000;
    world_.service().answer("GET", std::string(kPackageRoute), devservice::Answer::crawling(3));
    auto& clock = world_.clock();

    auto install = install_in_background();
    // The download must be asleep before the loop starts, because the order of the recorded
    // sleeps, checked at the end, depends on it.
    EXPECT_TRUE(test::eventually([&] { return package_requests() == 1 && clock.sleepers() == 1; }, "the download"));
    auto loop = runtime::spawn(world_.runtime().executor(), update_check_loop(engine()));
    EXPECT_TRUE(test::eventually([&] { return clock.sleepers() == 2; }, "the loop's first wait"));
    clock.advance(30s);  // the loop's first turn, during the download: no check
    // Three sleeps have been asked for by now: 60 s by the download, 30 s and then 6 h by the
    // loop. Two are still running, so the loop has finished its turn.
    EXPECT_TRUE(test::eventually([&] { return clock.sleeps().size() == 3 && clock.sleepers() == 2; }, "the next turn"));
    // The one request is the check made at the start of the test.
    EXPECT_EQ(manifest_requests(), 1u);

    clock.advance(30s);  // the download's first window ends
    EXPECT_TRUE(test::eventually([&] { return !progress_now(); }, "the end of the download"));
    const auto answer = answer_of(install);
    EXPECT_EQ(answer.ok() ? "(installed)" : answer.error().message, kInstallFailed);

    // The loop went to sleep for 6 h at second 30, so it wakes at 6 h 30 s. The clock stands at 60
    // s, and 6 h - 30 s more reaches exactly that.
    clock.advance(6h - 30s);  // the loop's second turn checks
    EXPECT_TRUE(
        test::eventually([&] { return clock.sleeps().size() == 4 && clock.sleepers() == 1; }, "the turn after"));
    EXPECT_EQ(manifest_requests(), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{60s, 30s, 6h, 6h}));
    EXPECT_TRUE(pending());

    // The loop does not end by itself, so it is aborted and joined before the fixture goes. The
    // empty panic text shows that it was still running properly and had not failed earlier.
    loop.abort();
    EXPECT_TRUE(world_.run(loop.join()).panic.empty());
}

// Bool() supplies false and true, which become the suffixes Named and Unnamed in the test names.
INSTANTIATE_TEST_SUITE_P(Files, UpdaterFileTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Unnamed" : "Named"); });

TEST_F(UpdaterTest, InstallingBeforeAnyCheckFindsNothing) {
    auto answer = install();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, kNothingToInstall);
    EXPECT_FALSE(progress_now());
    // Without a pending offer there is no address to fetch, and the install does not look for one:
    // not even the manifest is requested.
    EXPECT_TRUE(world_.service().requests().empty());
}

TEST_F(UpdaterTest, TheBackgroundChecksFollowTheSettingAndSkipADownload) {
    const std::string package(10, 'n');
    publish("0.4.4", package, signer_.sign(package));
    options_->first_check = 30s;
    options_->check_period = 6h;
    auto loop = runtime::spawn(world_.runtime().executor(), update_check_loop(engine()));
    auto& clock = world_.clock();
    // Waiting for the n-th sleep means that the turn before it is complete, so the request counts
    // can be read without a race.
    auto asleep = [&clock](size_t n) { return test::asleep_for_the_nth_time(clock, n); };

    ASSERT_TRUE(asleep(1));
    // The loop waits first and checks afterwards, so a start causes no request for the first 30 s.
    EXPECT_EQ(manifest_requests(), 0u);
    clock.advance(30s);
    ASSERT_TRUE(asleep(2));
    EXPECT_EQ(manifest_requests(), 1u);
    EXPECT_TRUE(pending());

    // Automatic checks off: the loop wakes but does not check.
    engine().settings.with([](settings::Settings& s) { s.auto_update = false; });
    clock.advance(6h);
    ASSERT_TRUE(asleep(3));
    EXPECT_EQ(manifest_requests(), 1u);
    // On again, but a download runs: no check either.
    engine().settings.with([](settings::Settings& s) { s.auto_update = true; });
    // Setting the progress by hand is enough to look like a running download, since this value is
    // what the loop goes by.
    engine().state.with([](sync::SyncState& s) { s.update_progress = 40; });
    clock.advance(6h);
    ASSERT_TRUE(asleep(4));
    EXPECT_EQ(manifest_requests(), 1u);
    engine().state.with([](sync::SyncState& s) { s.update_progress.reset(); });
    clock.advance(6h);
    ASSERT_TRUE(asleep(5));
    EXPECT_EQ(manifest_requests(), 2u);
    // Skipped turns keep the full period: the loop asks for 6 h after each turn, whether it
    // checked or not.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{30s, 6h, 6h, 6h, 6h}));

    loop.abort();
    EXPECT_TRUE(world_.run(loop.join()).panic.empty());
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::updater
