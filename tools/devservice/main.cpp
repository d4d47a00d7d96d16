// devservice: runs the local stand-in of the Quorvel service until SIGINT or
// SIGTERM. Prints its addresses and files, one "name value" line each, then
// serves. Exit status: 0 after a signal, 1 when it cannot start, 2 on a usage
// error.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "service.hpp"

namespace {

namespace fs = std::filesystem;
using ambrel::devservice::Options;
using ambrel::devservice::Service;

constexpr size_t kMaxRulesBytes = size_t{1} << 20;

int usage(const std::string& message) {
    std::fprintf(stderr,
                 "devservice: %s\n"
                 "usage: devservice [--dir D] [--port P] [--ingest-prefix /ingest] [--rules FILE]\n",
                 message.c_str());
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "devservice: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string rules_path;
    bool have_dir = false;
    // Flags and values come in pairs, so a round that reads a flag also steps over its value. A
    // flag given twice keeps the later value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag != "--dir" && flag != "--port" && flag != "--ingest-prefix" && flag != "--rules")
            return usage("unknown argument " + std::string(flag));
        if (i + 1 == argc) return usage(std::string(flag) + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--dir") {
            options.dir = value;
            have_dir = true;
        } else if (flag == "--port") {
            unsigned port = 0;
            // from_chars stops at the first character that is not a digit without reporting an
            // error: "80x" parses as 80 with `end` at the "x", so the comparison with the text's
            // end is what refuses it. 65536 parses and then fails the range check.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port > 65535)
                return usage("--port takes a number from 0 to 65535");
            options.port = static_cast<uint16_t>(port);
        } else if (flag == "--ingest-prefix") {
            options.ingest_prefix = value;
        } else {
            rules_path = value;
        }
    }
    if (!have_dir) {
        // mkdtemp overwrites the six X in place, so the string must be writable; afterwards it
        // holds the directory's real name.
        std::string pattern = (fs::temp_directory_path() / "ambrel-devservice-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return fail("cannot make a directory under " + fs::temp_directory_path().string());
        options.dir = pattern;
    }
    std::vector<ambrel::devservice::Rule> rules;
    // Read and parsed before the service starts, so a bad rules file ends the run with nothing
    // listening.
    if (!rules_path.empty()) {
        auto text = ambrel::read_small_file(rules_path, kMaxRulesBytes);
        if (!text) return fail(rules_path + ": " + text.error().message);
        auto parsed = ambrel::devservice::rules_from_json(*text);
        if (!parsed) return fail(rules_path + ": " + parsed.error().message);
        rules = std::move(parsed).value();
    }

    // The signals are taken by `sigwait` below; every thread the service
    // starts inherits the mask, so none of them is interrupted by one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A signal that arrives while the service is starting stays pending, and `sigwait` takes it
    // later.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto service = Service::start(options);
    if (!service) return fail(service.error().message);
    // Set before the addresses are printed, so a client that learns them from the output meets the
    // rules from its first request.
    for (auto& rule : rules) (*service)->answer(rule.method, rule.path, std::move(rule.answer), rule.times);
    std::printf("dashboard %s\ningest %s\nca %s\nrequests %s\n", (*service)->dashboard_base().c_str(),
                (*service)->ingest_base().c_str(), (*service)->ca_file().c_str(), (*service)->requests_file().c_str());
    // Output to a pipe is buffered, and `main` blocks next; without the flush a reader would wait
    // for the addresses in vain.
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&signals, &signal_number);
    // Leaving `main` destroys `service`, whose destructor stops the server and joins its thread.
    return 0;
}
