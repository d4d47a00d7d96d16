/*
 * Turns Claude Code's settings.json into one whose status line starts this program, and back
 * again. Both directions follow the same path: load parses the file into an ordered JSON object,
 * the statusLine member is judged by is_hook_command, and write_settings replaces the file as the
 * last step. The entry that gets replaced travels through kSavedFile in the data directory, which
 * install_locked writes and remove reads back. That file's mere existence also tells refresh that
 * the hook was installed once. A process-wide mutex covers each read-decide-write sequence, and
 * the two commands at the end report the state found on disk.
 */
#include "app/insights/claude_hook.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "app/insights/statusline.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/relaunch.hpp"

namespace ambrel::claude_hook {

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16,777,216 bytes. load passes this limit to read_small_file and answers a failed
// read with kCantRead, unless the file was simply not found.
constexpr size_t kMaxSettings = size_t{16} << 20;

// Install, removal and the refresh read the settings, decide and write them
// back: two at once would lose one's change, or save the wrong previous entry.
std::mutex& hook_lock() {
    // Not recursive: code that already holds it must call install_locked, because install would
    // lock it a second time.
    static std::mutex lock;
    return lock;
}

Error refused(std::string_view text) { return err(ErrorKind::Refused, std::string(text)); }

// The settings file as read: the object, and when the file exists its bytes
// (for the backup).
struct Loaded {
    // Starts as an empty object, so a missing settings file is handled like one without members;
    // the empty bytes then tell install_locked that there is nothing to back up.
    Json object = Json::object();
    std::optional<std::string> bytes;
};

// Reads the file a link leads to, as Claude Code does.
Result<Loaded> load(const fs::path& path) {
    Loaded loaded;
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    // A link whose target is gone ends here too and counts as a missing file.
    if (error == std::errc::no_such_file_or_directory) return loaded;
    if (error) return refused(kCantRead);
    auto bytes = read_small_file(real, kMaxSettings);
    if (!bytes.ok()) {
        // The file can vanish between canonical and the read, which is the same case as never
        // having existed.
        if (bytes.error().kind == ErrorKind::NotFound) return loaded;
        return refused(kCantRead);
    }
    // Nested deeper than any real settings: not read (and never rewritten,
    // which would grow it with the square of its depth).
    if (json::nested_deeper_than(*bytes)) return refused(kCantRead);
    loaded.object = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!loaded.object.is_object()) return refused(kNotJson);  // a parse failure is "discarded", no object
    loaded.bytes = std::move(bytes).value();
    return loaded;
}

// A settings file whose owner took away its write bit is meant to stay as it
// is: the rename that saves it would replace it all the same.
bool read_only(const fs::path& path) {
    // stat follows links, so the target's mode decides. Mode 0444 has no 0200 bit and gives true,
    // 0644 gives false, and a file that can't be examined, such as a missing one, gives false so
    // that it can be created.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

// The caller holds hook_lock. On a first install the backup and the saved entry reach the disk
// before the settings change, so a failure in either leaves the user's status line in place.
Status install_locked(const fs::path& settings, const fs::path& data_dir, const fs::path& program) {
    TRY_ASSIGN(loaded, load(settings));
    Json& object = loaded.object;
    // Tested before anything is written to the data directory: a saved file left by a refused
    // install would make refresh believe the hook had been installed.
    if (read_only(settings)) return refused(kCantSave);
    const auto found = object.find("statusLine");
    const bool present = found != object.end();

    // An entry that is already ours must not be saved as the previous one, or removal would
    // restore the hook itself and the user's own line would be lost.
    if (present && is_hook_command(*found)) {
        // The command names the status line saved at the first install.
        TRY_ASSIGN(previous, statusline::load_previous(data_dir / kSavedFile));
        const std::string line = command_line(program, data_dir, previous);
        // Already up to date, so a start-up refresh normally leaves the file unwritten.
        if ((*found)["command"] == line) return ok_status();
        (*found)["type"] = "command";
        (*found)["command"] = line;
        return write_settings(settings, object);
    }

    if (auto made = make_private_dir(data_dir); !made.ok()) return from_errno("", made.error().sys_errno);
    // The backup holds whatever the settings hold (API keys among them): like
    // every file of the data directory it is the user's alone.
    if (loaded.bytes && !write_private_file(data_dir / kBackupFile, *loaded.bytes, Flush::Yes).ok())
        return refused(kCantBackUp);
    Json saved = Json::object();
    saved["previous"] = present ? *found : Json(nullptr);
    TRY(write_private_file(data_dir / kSavedFile, saved.dump(), Flush::Yes));

    const std::optional<Json> previous = present && !found->is_null() ? std::optional<Json>(*found) : std::nullopt;
    // Starting from a copy keeps the other members of the user's entry. A value that is not an
    // object can't carry them and is replaced by a fresh object.
    Json entry = present && found->is_object() ? *found : Json::object();
    entry["type"] = "command";
    entry["command"] = command_line(program, data_dir, previous);
    // An existing member keeps its position and a new one is appended. Appending can move the
    // members in memory, so found must not be used after this.
    object["statusLine"] = std::move(entry);
    return write_settings(settings, object);
}

}  // namespace

std::optional<fs::path> settings_path(const ToolHomes& homes) {
    if (homes.claude.empty()) return std::nullopt;
    return homes.claude.front() / "settings.json";
}

std::optional<fs::path> settings_path() { return settings_path(ToolHomes::detect()); }

Status write_settings(const fs::path& path, const Json& settings) {
    if (read_only(path)) return refused(kCantSave);
    // dump throws on a string that is not valid UTF-8, so text placed in the settings has to be
    // valid already; shell_quote sees to that for paths.
    const std::string text = settings.dump(2) + "\n";
    if (!write_file_atomically(path, text, Flush::Yes).ok()) return refused(kCantSave);
    return ok_status();
}

// Works one UTF-8 character at a time: it's becomes 'it'\''s', and empty input becomes '', still
// one word for the shell.
std::string shell_quote(std::string_view bytes) {
    std::string out = "'";
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t length = text::utf8_length(lead);
        // A sequence cut off by the end of the input fails this test, and its bytes go through the
        // octal form one by one.
        if (i + length <= bytes.size() && text::valid_utf8(bytes.substr(i, length))) {
            if (bytes[i] == '\'') out += "'\\''";
            else out.append(bytes.data() + i, length);
            i += length;
            continue;
        }
        // A byte that is no UTF-8 can't stand in the settings file's JSON:
        // the shell makes it from its octal number, outside the quotes.
        const char octal[] = {'\\', char('0' + (lead >> 6)), char('0' + ((lead >> 3) & 7)), char('0' + (lead & 7)), 0};
        // Leaves the single quotes, substitutes inside double quotes so the result isn't split,
        // then reopens them. Byte 0xE9 (233) splits into 3, 5 and 1, giving \351. The shell strips
        // trailing newlines from a substitution, but a newline is valid UTF-8 and never gets here.
        out += "'\"$(printf '";
        out += octal;
        out += "')\"'";
        ++i;
    }
    out += '\'';
    return out;
}

std::string command_line(const fs::path& program, const fs::path& data_dir, const std::optional<Json>& previous) {
    const std::string quoted = shell_quote(program.native());
    // A successful exec replaces the shell, so the part after || runs when the -x test fails.
    std::string line = "[ -x " + quoted + " ] && exec " + quoted + " " + std::string(statusline::kFlag) + " " +
                       shell_quote((data_dir / kSavedFile).native()) + " || ";
    // The previous command is quoted as a single word, so its own operators and quotes are parsed
    // by the inner sh and can't mix with this line's && and ||.
    if (auto command = statusline::previous_command(previous)) line += "exec sh -c " + shell_quote(*command);
    else line += "true";
    return line;
}

bool is_hook_command(const Json& status_line) {
    if (!status_line.is_object()) return false;
    const auto command = status_line.find("command");
    // is_string has to come before get_ref, which throws on a value of another type.
    return command != status_line.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(statusline::kFlag) != std::string::npos;
}

// Takes no lock, which lets refresh call it while holding hook_lock.
bool hook_installed(const fs::path& settings) {
    auto loaded = load(settings);
    if (!loaded.ok()) return false;
    const auto found = loaded->object.find("statusLine");
    return found != loaded->object.end() && is_hook_command(*found);
}

Status install(const fs::path& settings, const fs::path& data_dir, const fs::path& program) {
    std::lock_guard lock(hook_lock());
    return install_locked(settings, data_dir, program);
}

Result<Removal> remove(const fs::path& settings, const fs::path& data_dir) {
    std::lock_guard lock(hook_lock());
    TRY_ASSIGN(loaded, load(settings));
    Json& object = loaded.object;
    const auto found = object.find("statusLine");
    if (found == object.end() || !is_hook_command(*found)) return Removal::NotOurs;
    // Read before the object is changed: if the saved entry can't be loaded, the function returns
    // with the settings untouched.
    TRY_ASSIGN(previous, statusline::load_previous(data_dir / kSavedFile));
    const Removal done = previous ? Removal::Restored : Removal::Deleted;
    if (previous) *found = std::move(*previous);
    else object.erase(found);
    // The saved file stays in the data directory after removal. refresh relies on that to leave a
    // removed hook off.
    TRY(write_settings(settings, object));
    return done;
}

Result<std::string> remove_for_option(const fs::path& data_dir) { return remove_for_option(data_dir, settings_path()); }

Result<std::string> remove_for_option(const fs::path& data_dir, const std::optional<fs::path>& settings) {
    if (!settings) return std::string("Claude Code isn't set up on this computer: there is no status line to restore.");
    const std::string file = text::lossy_utf8(settings->native());
    TRY_ASSIGN(done, remove(*settings, data_dir));
    switch (done) {
        case Removal::NotOurs: return "Claude Code's status line isn't Quorvel Ambrel's (" + file + "): nothing to do.";
        case Removal::Restored: return "Claude Code's status line is your own again (" + file + ").";
        case Removal::Deleted:
            return "Quorvel Ambrel's status line is removed from " + file + " (you had none before).";
    }
    return std::string();
}

void refresh(const fs::path& data_dir) {
    auto program = hook_program();
    if (!program.ok()) return;
    refresh(data_dir, settings_path(), *program);
}

void refresh(const fs::path& data_dir, const std::optional<fs::path>& settings, const fs::path& program) {
    if (!settings) return;
    std::lock_guard lock(hook_lock());
    struct stat st {};
    // lstat looks at the name itself, so even a link that leads nowhere counts as a saved file.
    const bool never_installed = ::lstat((data_dir / kSavedFile).c_str(), &st) != 0;
    // With a saved file but no hook in the settings, the hook was taken out since, and it is not
    // forced back. Otherwise install_locked runs directly, as the lock is already held.
    if (never_installed || hook_installed(*settings)) (void)install_locked(*settings, data_dir, program);
}

Result<fs::path> hook_program() {
    TRY_ASSIGN(place, platform::program_place());
    if (place.image) return *place.image;
    return hook_program(place.executable);
}

Result<fs::path> hook_program(const fs::path& running_executable) {
    const fs::path beside = running_executable.parent_path() / kStatuslineProgram;
    struct stat st {};
    // Follows links and rejects a directory of that name. The execute permission isn't tested
    // here; the hook's own -x test does that at each run.
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
    if (running_executable.filename() == "ambrel") return running_executable;
    return err(ErrorKind::NotFound, "Quorvel Ambrel's status-line program is missing from " +
                                        text::lossy_utf8(running_executable.parent_path().native()) + ".");
}

std::string hook_state(const std::optional<fs::path>& settings) {
    Json state = Json::object();
    state["detected"] = settings.has_value();
    // The left operand guards the dereference: without a settings path both members are false.
    state["on"] = settings && hook_installed(*settings);
    return state.dump();
}

Result<std::string> claude_hook_command(const fs::path&, const args::Args&) { return hook_state(settings_path()); }

Result<std::string> set_claude_hook_command(const fs::path& data_dir, const args::Args& args) {
    TRY_ASSIGN(enabled, args.required_flag("enabled"));
    const std::optional<fs::path> settings = settings_path();
    if (!settings) return refused(kNotSetUp);
    if (enabled) {
        TRY_ASSIGN(program, hook_program());
        TRY(install(*settings, data_dir, program));
    } else {
        // A status line that is not ours comes back as NotOurs, which is a value and no error, so
        // switching off twice succeeds.
        TRY(remove(*settings, data_dir));
    }
    // Reads the file again, so the answer shows what is on disk rather than what was asked for.
    return hook_state(settings);
}

}  // namespace ambrel::claude_hook
