/*
 * Finds, downloads, verifies and installs updates. check_for_update fetches the manifest, and
 * read_manifest turns it into an offer kept in the engine's state, either on a timer in
 * update_check_loop or through check_update_command. install_update_command copies that offer,
 * streams the package into a PackageFile through Download, checks its signature, hands it to
 * install_package and restarts. The state's update_progress is set for the length of an install,
 * makes the timed checks pause, and is cleared on failure or cancellation.
 */
#include "app/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "app/base/settings.hpp"
#include "app/sync/service.hpp"
#include "common/file.hpp"
#include "common/version.hpp"
#include "infra/address.hpp"
#include "infra/minisign.hpp"
#include "infra/runtime/clock.hpp"
#include "platform/machine.hpp"
#include "platform/relaunch.hpp"

namespace ambrel::updater {

namespace {

using Json = api::Json;

// ---- semantic versions ------------------------------------------------------------

struct Version {
    // An empty `pre` means a release, and an empty `build` means no metadata; compare depends on
    // both.
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre, build;
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Refuses empty text, leading zeros such as "01", and values that do not fit 64 bits, rather than
// letting them wrap.
std::optional<uint64_t> core_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    uint64_t n = 0;
    for (char c : s)
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return std::nullopt;
    return n;
}

// Empty parts are kept, so "1..2" gives three parts and the callers' checks refuse the empty one.
// The result has at least one part, even for empty text.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Pre-release numbers may not have leading zeros; build metadata may.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    for (std::string_view part : split(s, '.')) {
        if (!identifier_chars(part)) return std::nullopt;
        if (pre_release && all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
        out.emplace_back(part);
    }
    return out;
}

// An optional "v" is dropped, then the text is cut from the right: "v1.2.3-rc.1+5" gives build
// {5}, then pre {rc, 1}, then the core 1, 2, 3. A malformed piece makes the whole version invalid.
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    Version v;
    // The plus is handled before the dash because build metadata may contain dashes: "1.0.0+a-b"
    // has no pre-release part.
    if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Cutting at the first dash leaves later ones inside the identifier, so "1.0.0-a-b" has the
    // pre-release "a-b".
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    const std::vector<std::string_view> core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = core_number(core[0]);
    auto minor = core_number(core[1]);
    auto patch = core_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Numbers by value (then as written, for build metadata's leading zeros)
// and below words; words in byte order.
int compare_identifier(std::string_view a, std::string_view b) {
    // Numbers are compared as text, so their length is not limited by an integer type. "007"
    // against "10" becomes "7" against "10", and the shorter one is smaller.
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number != b_number) return a_number ? -1 : 1;
    if (a_number) {
        // For all zeros the search finds nothing, and min turns that into the full length, leaving
        // an empty value that ranks below other numbers.
        std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (a_value.size() != b_value.size()) return a_value.size() < b_value.size() ? -1 : 1;
        if (int c = a_value.compare(b_value); c != 0) return c;
    }
    // Reached for words and for numbers of equal value; "01" sorts before "1" here.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first difference decides; if one list is a prefix of the other, the shorter ranks lower, so
// "rc" comes before "rc.1".
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_lists(a.pre, b.pre); c != 0) return c;
    // Build metadata counts in this order: "1.0.0+1" ranks above "1.0.0", and is_newer would
    // report it as an update.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_lists(a.build, b.build);
}

// ---- the engine's state ---------------------------------------------------------------

void set_progress(sync::Engine& engine, std::optional<int> percent) {
    // An empty value means that no install is running, which update_check_loop relies on to resume
    // its checks.
    engine.state.with([percent](sync::SyncState& s) { s.update_progress = percent; });
    sync::refresh(engine);
}

// Both errors carry a fixed text, so the callers below drop the underlying cause.
Error check_failed() { return err(ErrorKind::Refused, std::string(kCheckFailed)); }
Error install_failed() { return err(ErrorKind::Refused, install_failed_text()); }

Result<address::Url> https_address(std::string_view text) {
    auto url = address::parse(text);
    if (!url.ok() || url->scheme != "https" || !url->host) return err(ErrorKind::Invalid, "not an https address");
    return std::move(url).value();
}

// The configured key is base64 around the text of a minisign key file, hence the decoding before
// the parsing.
Result<minisign::PublicKey> public_key(const Options& options) {
    TRY_ASSIGN(file, minisign::decode_base64(options.public_key));
    return minisign::parse_public_key(file);
}

// ---- the package's file ------------------------------------------------------------

// The file a package downloads to, in the directory of the program it
// replaces (so that a rename puts it in place): unnamed (O_TMPFILE) where the
// file system allows, so that not even a crash leaves it behind, else
// ".<name>.new-<pid>-<n>", removed on failure. Written by one thread at a
// time, in order.
class PackageFile {
public:
    static Result<std::shared_ptr<PackageFile>> create(const std::filesystem::path& program, bool unnamed_allowed) {
        // If the unnamed open fails, for whatever reason, creation falls through to a named file.
        if (unnamed_allowed) {
            // Opened for reading as well, because the signature check and the install work on what
            // was written. Without O_EXCL, an O_TMPFILE file may later be given a name by linkat.
            Fd unnamed(::open(program.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (unnamed.is_open()) return std::make_shared<PackageFile>(std::move(unnamed), std::filesystem::path());
        }
        // O_EXCL refuses a name that exists, and the next number is tried instead. Other errors
        // end the search at once, and so does a clash on attempt 100.
        for (int attempt = 0;; ++attempt) {
            std::filesystem::path named = name_beside(program, attempt);
            Fd fd(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.is_open()) return std::make_shared<PackageFile>(std::move(fd), std::move(named));
            if (errno != EEXIST || attempt == kAttempts) return from_errno(named.native(), errno);
        }
    }

    PackageFile(Fd fd, std::filesystem::path named) : fd_(std::move(fd)), named_(std::move(named)) {}
    ~PackageFile() { discard(); }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    const Fd& fd() const { return fd_; }

    Status append(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes is reported as EIO, since retrying it could loop forever.
            if (n <= 0) return from_errno("the update package", n < 0 ? errno : EIO);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return ok_status();
    }

    // Removes a named file now.
    void discard() {
        // Also makes a second call harmless, so discarding early and then destroying the object
        // unlinks just once.
        if (named_.empty()) return;
        ::unlink(named_.c_str());
        named_.clear();
    }

    // Flushed, named beside `program` when unnamed, and no longer this
    // object's to remove: the caller installs from the name it returns.
    Result<std::filesystem::path> hand_over(const std::filesystem::path& program) {
        // On disk before anything is renamed from it, so that a crash cannot
        // leave a partial program in place of the old one.
        if (::fsync(fd_.get()) != 0) return from_errno("the update package", errno);
        if (named_.empty()) {
            // An unnamed file can be linked into a directory through its /proc/self/fd entry;
            // AT_SYMLINK_FOLLOW makes linkat link the file behind that entry and not the entry
            // itself.
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
            for (int attempt = 0;; ++attempt) {
                std::filesystem::path named = name_beside(program, attempt);
                // linkat does not overwrite, so an existing file at that name gives EEXIST and the
                // next number is tried.
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    named_ = std::move(named);
                    break;
                }
                if (errno != EEXIST || attempt == kAttempts) return from_errno(named.native(), errno);
            }
        }
        // Emptying named_ as the path is returned keeps the destructor from removing a file the
        // caller now owns.
        return std::exchange(named_, std::filesystem::path());
    }

private:
    static constexpr int kAttempts = 100;

    // For /opt/bin/ambrel in process 1234 the first name is /opt/bin/.ambrel.new-1234-0. The
    // process id keeps two running instances from competing for the same names.
    static std::filesystem::path name_beside(const std::filesystem::path& program, int attempt) {
        return program.parent_path() / ("." + program.filename().string() + ".new-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(attempt));
    }

    Fd fd_;
    std::filesystem::path named_;  // empty: unnamed, or no longer ours to remove
};

// ---- the download ---------------------------------------------------------------------

// The package as it arrives, written to its file, with the progress shown on
// the way. Fed on the blocking pool; `received` is read by the rate watch.
class Download {
public:
    Download(sync::Engine& engine, std::shared_ptr<PackageFile> file, uint64_t cap)
        : engine_(engine), file_(std::move(file)), cap_(cap) {}

    // Returns false when stopped, when the chunk would pass the cap, or when the write failed. The
    // lock covers the write and the progress update together, so stop() waits for a chunk in
    // progress.
    bool take(std::string_view chunk, std::optional<uint64_t> content_length) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        const uint64_t before = received_.load();
        // Compares with the remaining room instead of adding, which could overflow. With a cap of
        // 100 and 90 received, 10 more bytes are accepted and 11 are refused.
        if (chunk.size() > cap_ - std::min(cap_, before)) return false;
        if (!file_->append(chunk).ok()) return false;
        received_.store(before + chunk.size());
        const int percent = download_percent(before + chunk.size(), content_length);
        // Refreshing only on a changed percentage avoids one state update per chunk.
        if (percent != shown_) {
            shown_ = percent;
            set_progress(engine_, percent);
        }
        return true;
    }
    uint64_t received() const { return received_.load(); }
    // From now on a transfer that still runs (its coroutine was cancelled)
    // neither writes nor shows progress: once this returns, clearing the
    // progress is final.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

private:
    sync::Engine& engine_;
    const std::shared_ptr<PackageFile> file_;
    const uint64_t cap_;
    std::mutex mutex_;
    bool stopped_ = false;
    // Atomic because below_floor reads it without taking the lock.
    std::atomic<uint64_t> received_{0};
    int shown_ = 0;  // the install starts at 0
};

// Ends with true once a window passes in which fewer than `floor` bytes
// arrived; with false when cancelled (the download ended first).
asio::awaitable<bool> below_floor(runtime::Clock& clock, std::shared_ptr<const Download> download,
                                  std::chrono::seconds window, uint64_t floor) {
    // `counted` is the total at the end of the last window, so each window is judged alone. With a
    // floor of 1000, going from 5000 to 5900 gives 900 and ends the watch with true.
    uint64_t counted = 0;
    for (;;) {
        // The sleep returns an error when it is cancelled.
        if (co_await clock.sleep(window)) co_return false;
        const uint64_t received = download->received();
        if (received - counted < floor) co_return true;
        counted = received;
    }
}

// Downloads `url` into `file`. Errors (Refused): the transfer failed, the
// answer was no 2xx, the file could not be written, the package outgrew the
// cap, or the download fell below the floor. Cancelling the caller throws
// operation_aborted, as the transfer itself would.
asio::awaitable<Status> download(sync::Engine& engine, const Options& options, const std::string& url,
                                 std::shared_ptr<PackageFile> file) {
    // Shared, because the body sink and the rate watch hold it too and a transfer may outlive this
    // coroutine.
    auto download = std::make_shared<Download>(engine, std::move(file), options.max_package_bytes);
    // However this ends (cancelled included), the transfer shows no progress
    // after it: the caller clears it.
    struct StopOnExit {
        Download& download;
        ~StopOnExit() { download.stop(); }
    } stop_on_exit{*download};
    api::Request request(sync::client_snapshot(engine).client, api::Method::Get, url);
    request.body_sink = [download](std::string_view chunk, std::optional<uint64_t> length) {
        return download->take(chunk, length);
    };
    const auto failed = [] { return err(ErrorKind::Refused, "the download failed"); };
    // A zero window or a zero floor turns the rate watch off, and the transfer is awaited alone.
    if (options.rate_window.count() <= 0 || options.min_window_bytes == 0) {
        api::Response response = co_await api::map_response(std::move(request));
        if (!response.result.ok()) co_return failed();
        co_return ok_status();
    }
    auto executor = co_await asio::this_coro::executor;
    // Built before the co_await (see docs/runtime.md on GCC 12).
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, api::map_response(std::move(request)), asio::experimental::deferred),
        asio::co_spawn(executor, below_floor(engine.clock, download, options.rate_window, options.min_window_bytes),
                       asio::experimental::deferred));
    // Whichever operation ends first makes the group cancel the other, and the wait completes once
    // both have ended.
    auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The group ends normally when this coroutine itself is cancelled.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // Tested before the results, because a cancelled transfer would otherwise be reported as an
    // ordinary failed download.
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw std::system_error(make_error_code(asio::error::operation_aborted));
    // The first element lists the operations in order of completion: 0 is the transfer, 1 the rate
    // watch. A 1 in front means that the watch ended the download.
    if (std::get<0>(ended)[0] != 0) co_return failed();  // too slow
    // The second element is the transfer's exception, if it threw, and the third its response.
    if (std::get<1>(ended) || !std::get<2>(ended).result.ok()) co_return failed();
    co_return ok_status();
}

// Checks the package's signature with the key, then installs it from its
// file, named beside the target's program (`install_package`, which takes
// the file over). Errors: the key, the signature or the file step that
// failed.
Status verify_and_replace(const Options& options, PackageFile& package, std::string_view signature_base64,
                          const Target& target) {
    // The order matters: the signature is checked on the open descriptor, and only then does
    // hand_over give that same file to the installer. An unnamed package thus gets no name in the
    // program's folder unless it verified.
    TRY_ASSIGN(key, public_key(options));
    TRY_ASSIGN(signature, minisign::decode_base64(signature_base64));
    TRY(minisign::verify_file(key, signature, package.fd()));
    TRY_ASSIGN(named, package.hand_over(target.program));
    return install_package(target, named);
}

// A place set in the options takes precedence over asking the platform.
Result<Target> target_of(const Options& options) {
    if (options.place) return install_target(*options.place);
    TRY_ASSIGN(place, platform::program_place());
    return install_target(place);
}

// A restart function in the options replaces the real relaunch, which starts the program with this
// process's own arguments.
Status restart(const Options& options, const std::filesystem::path& program) {
    if (options.restart) return options.restart(program);
    TRY_ASSIGN(arguments, platform::program_arguments());
    return platform::relaunch(program, arguments);
}

// No update is the JSON text null, and missing notes are a null member, so the reader can tell the
// two apart.
std::string info_json(const std::optional<main::UpdateInfo>& info) {
    if (!info) return "null";
    Json o = Json::object();
    o["version"] = info->version;
    o["notes"] = info->notes ? Json(*info->notes) : Json(nullptr);
    // The replace handler substitutes invalid UTF-8, where the library's default would throw.
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The platform text, operating system and architecture joined by a dash, is the key that
// read_manifest looks up under "platforms".
Options::Options()
    : current_version(kVersion),
      platform(std::string(platform::os_name()) + "-" + std::string(platform::arch_name())) {}

Options options_from_config(std::string_view app_config_json) {
    Options options;
    // Parsing with exceptions off yields a discarded value for malformed text. It is not an
    // object, so the default options are returned.
    const Json config = Json::parse(app_config_json, nullptr, false);
    if (!config.is_object()) return options;
    auto updater = config.find("updater");
    if (updater == config.end() || !updater->is_object()) return options;
    options.endpoint = api::text_member(*updater, "endpoint").value_or("");
    options.public_key = api::text_member(*updater, "public_key").value_or("");
    return options;
}

std::string install_failed_text() {
    auto site = address::parse(settings::kDefaultDashboardUrl);
    // If the address does not parse or has no host, the message shows the address in full.
    const std::string host = site.ok() && site->host ? *site->host : std::string(settings::kDefaultDashboardUrl);
    return "Couldn't install the update. Try again, or download it from " + host + ".";
}

// False if either version is invalid, and for equal versions, so an unreadable running version is
// not offered updates.
bool is_newer(std::string_view candidate, std::string_view running) {
    auto a = parse_version(candidate);
    auto b = parse_version(running);
    return a && b && compare(*a, *b) > 0;
}

// Three outcomes: an error for a bad manifest, an empty optional when nothing newer exists, and
// otherwise an offer with its address and signature filled in.
Result<std::optional<sync::UpdateOffer>> read_manifest(const Json& manifest, std::string_view current_version,
                                                       std::string_view platform) {
    const auto corrupt = [](const std::string& why) { return err(ErrorKind::Corrupt, "update manifest: " + why); };
    if (!manifest.is_object()) return corrupt("not an object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string() || !parse_version(version->get<std::string>()))
        return corrupt("no valid version");
    // Decided before the other members are looked at, so a manifest for the running version is
    // accepted even if it has no package for this platform.
    if (!is_newer(version->get<std::string>(), current_version)) return std::optional<sync::UpdateOffer>();

    sync::UpdateOffer offer;
    offer.version = version->get<std::string>();
    // Null notes count as absent, while notes of another type make the manifest corrupt.
    if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
        if (!notes->is_string()) return corrupt("notes are not a text");
        offer.notes = notes->get<std::string>();
    }
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return corrupt("no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) return corrupt("no package for " + std::string(platform));
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || !https_address(url->get<std::string>()).ok())
        return corrupt("the package's address is not https");
    if (signature == entry->end() || !signature->is_string()) return corrupt("the package has no signature");
    offer.url = url->get<std::string>();
    offer.signature = signature->get<std::string>();
    return std::optional<sync::UpdateOffer>(std::move(offer));
}

int download_percent(uint64_t received, std::optional<uint64_t> content_length) {
    if (!content_length) return 0;
    // A declared length of zero is treated as one, which avoids dividing by zero. For 50 of 200
    // bytes the result is 50 * 100 / 200 = 25.
    const uint64_t total = std::max<uint64_t>(*content_length, 1);
    // Also caps the result when more arrives than was declared.
    if (received >= total) return 100;
    // Below the total, received * 100 fits unless the total is absurdly
    // large; then whole hundredths of it are counted instead.
    if (total <= UINT64_MAX / 100) return static_cast<int>(received * 100 / total);
    return static_cast<int>(received / (total / 100));
}

asio::awaitable<Result<std::optional<main::UpdateInfo>>> check_for_update(sync::Engine& engine) {
    const std::shared_ptr<const Options> options = engine.updater;
    // Without a usable key a package could not be verified, so the check fails before sending a
    // request.
    if (!options || !public_key(*options).ok()) co_return check_failed();
    auto endpoint = https_address(options->endpoint);
    if (!endpoint.ok()) co_return check_failed();

    api::Request request(sync::client_snapshot(engine).client, api::Method::Get, endpoint->text());
    api::Response response = co_await api::map_response(std::move(request));
    if (!response.result.ok()) co_return check_failed();
    auto offer = read_manifest(response.result.value(), options->current_version, options->platform);
    if (!offer.ok()) co_return check_failed();

    std::optional<main::UpdateInfo> info;
    // Built before the offer is moved into the state on the next line.
    if (*offer) info = main::update_info((*offer)->version, (*offer)->notes);
    // An empty offer is stored too, which withdraws an earlier one. The failure paths return
    // before this point and leave the earlier offer in place.
    engine.state.with([&offer](sync::SyncState& s) { s.update = std::move(*offer); });
    sync::refresh(engine);
    co_return info;
}

asio::awaitable<void> update_check_loop(sync::Engine& engine) {
    // Supplies the waiting times when the engine has no updater options; the loop still runs then,
    // and its checks fail.
    const Options defaults;
    const std::chrono::seconds first = engine.updater ? engine.updater->first_check : defaults.first_check;
    const std::chrono::seconds period = engine.updater ? engine.updater->check_period : defaults.check_period;
    std::error_code waited = co_await engine.clock.sleep(first);
    // A sleep that reports an error, as on cancellation, ends the loop.
    while (!waited) {
        // Read again on each turn, so a changed setting takes effect at the next one without
        // restarting the loop.
        const bool automatic = engine.settings.with([](const settings::Settings& s) { return s.auto_update; });
        const bool downloading =
            automatic && engine.state.with([](const sync::SyncState& s) { return s.update_progress.has_value(); });
        if (automatic && !downloading) {
            auto checked = co_await check_for_update(engine);  // a failure waits for the next turn
            (void)checked;
        }
        waited = co_await engine.clock.sleep(period);
    }
}

// Does not look at the auto_update setting, so a check on request works with automatic ones turned
// off. Unlike the loop, it passes a failure on to the caller.
asio::awaitable<Result<std::string>> check_update_command(sync::Engine& engine) {
    CO_TRY_ASSIGN(checked, co_await check_for_update(engine));
    co_return info_json(checked);
}

asio::awaitable<Result<std::string>> install_update_command(sync::Engine& engine) {
    // A copy, so a check that replaces the offer during the download cannot pair one package's
    // address with another's signature.
    const std::optional<sync::UpdateOffer> offer = engine.state.with([](const sync::SyncState& s) { return s.update; });
    if (!offer) co_return err(ErrorKind::Refused, std::string(kNothingToInstall));
    const std::shared_ptr<const Options> options = engine.updater;
    if (!options) co_return install_failed();

    // A program that may not be replaced (a package manager's) is not
    // downloaded for.
    auto target = target_of(*options);
    if (!target.ok() || !check_replaceable(*target, options->package_lists).ok()) co_return install_failed();

    // Marks the install as running before the first wait. The failure exits below must clear it
    // again, or automatic checks would stay paused.
    set_progress(engine, 0);
    auto file = PackageFile::create(target->program, options->unnamed_package_file);
    Status installed = file.ok() ? ok_status() : Status(file.error());
    if (installed.ok()) {
        // The download gets its own reference; `file` stays here for the verification afterwards.
        std::shared_ptr<PackageFile> sink = *file;
        try {
            installed = co_await download(engine, *options, offer->url, std::move(sink));
        } catch (...) {
            set_progress(engine, std::nullopt);  // the checks must not wait for a download that is gone
            // Cancellation arrives as an exception and must travel on.
            throw;
        }
    }
    if (installed.ok()) installed = verify_and_replace(*options, **file, offer->signature, *target);
    if (!installed.ok()) {
        // Removes a named file at once, since a transfer that is still ending may hold another
        // reference and delay the destructor.
        if (file.ok()) (*file)->discard();
        set_progress(engine, std::nullopt);
        co_return install_failed();
    }
    // Sent only once the new files are in place, and before the restart, after which this process
    // may no longer be running.
    co_await sync::send_stop_heartbeat(engine);
    Status restarted = restart(*options, target->program);
    // The new files stay installed if the restart fails; this process goes on running the old
    // program.
    if (!restarted.ok()) {
        set_progress(engine, std::nullopt);
        co_return install_failed();
    }
    co_return std::string("null");
}

}  // namespace ambrel::updater
