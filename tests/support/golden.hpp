// Golden files: checked-in expected outputs under tests/fixtures/.
//
// `EXPECT_GOLDEN(text, file)` expects `text` to equal the file's bytes. With
// AMBREL_REBASELINE=1 in the environment it writes `text` to the file
// instead and skips the rest of the test, so that a rebaselined run never
// reads as a pass; review the file's diff before committing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/testutil.hpp"

namespace ambrel::test {

// True when AMBREL_REBASELINE=1 asks for the golden files to be rewritten.
inline bool rebaseline_requested() {
    const char* value = std::getenv("AMBREL_REBASELINE");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace ambrel::test

#define EXPECT_GOLDEN(text, file)                                                            \
    do {                                                                                     \
        const std::string ambrel_golden_text{(text)};                                        \
        const std::filesystem::path ambrel_golden_file = (file);                             \
        if (::ambrel::test::rebaseline_requested()) {                                        \
            ::ambrel::test::write_file(ambrel_golden_file, ambrel_golden_text);              \
            GTEST_SKIP() << "rebaselined " << ambrel_golden_file;                            \
        }                                                                                    \
        EXPECT_EQ(ambrel_golden_text, ::ambrel::test::read_file(ambrel_golden_file))         \
            << "golden file " << ambrel_golden_file << " (AMBREL_REBASELINE=1 rewrites it)"; \
    } while (0)
