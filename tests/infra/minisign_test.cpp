// Minisign signatures: both algorithms, the key id, the trusted comment,
// malformed files, and what the `minisign` tool itself writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "infra/minisign.hpp"
#include "support/local.hpp"
#include "support/test_signer.hpp"
#include "support/testutil.hpp"

namespace ambrel::minisign {
namespace AMBREL_TEST_LOCAL {

using test::TestSigner;

// Throws instead of using ASSERT_TRUE, which works only in functions that return void. GoogleTest
// reports the exception as a failure of the test that called this.
PublicKey key_of(const TestSigner& signer) {
    auto key = parse_public_key(signer.public_key_file());
    if (!key.ok()) throw std::runtime_error(key.error().message);
    return *key;
}

// Splits at line breaks without adding an empty line after a final one: both "a\nb" and "a\nb\n"
// give "a" and "b". For a last line without a break, `end` is npos and the length wraps to a huge
// number, which substr cuts down to what is left.
std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < file.size()) {
        const size_t end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end == std::string::npos ? file.size() : end + 1;
    }
    return lines;
}

// The signature file with line `index` replaced.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
    std::vector<std::string> lines = lines_of(file);
    // Indexes count from 0: untrusted comment, signature, trusted comment, global signature. An
    // index past the last line throws. The result ends in a line break even if the input did not.
    lines.at(index) = line;
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The signature file with its signature line's algorithm replaced.
std::string relabelled(const std::string& file, const std::string& algorithm) {
    std::string signature = *decode_base64(lines_of(file).at(1));
    // The algorithm is the first two bytes of the decoded line. The key id and the signature
    // behind it stay as they were, so only the label is wrong.
    signature.replace(0, 2, algorithm);
    return with_line(file, 1, test::to_base64(signature));
}

TEST(MinisignTest, BothAlgorithmsVerifyAndGiveTheTrustedComment) {
    const TestSigner signer;
    const PublicKey key = key_of(signer);
    // The literal is split because a \x escape takes every hex digit that follows: in "\x7fELF"
    // the E would become part of the number.
    const std::string package = test::repeat(
        "\x7f"
        "ELF package bytes\n",
        500);
    for (auto kind : {TestSigner::Kind::Plain, TestSigner::Kind::Prehashed}) {
        const std::string file = signer.sign(package, kind, "timestamp:1 file:ambrel");
        auto comment = verify(key, file, package);
        ASSERT_TRUE(comment.ok()) << comment.error().message;
        EXPECT_EQ(*comment, "timestamp:1 file:ambrel");

        // Line breaks as written on Windows, and no final one, are the same file.
        std::string crlf;
        // The trusted comment is signed too, so a carriage return left at its end would make its
        // signature fail.
        for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(verify(key, crlf, package).ok());
        EXPECT_TRUE(verify(key, file.substr(0, file.size() - 1), package).ok());
    }
    // An empty file can be signed too.
    EXPECT_TRUE(verify(key, signer.sign(""), "").ok());
}

TEST(MinisignTest, AnythingChangedIsRefused) {
    const TestSigner signer;
    const PublicKey key = key_of(signer);
    const std::string package(1000, 'p');
    const std::string good = signer.sign(package);
    const std::string plain = signer.sign(package, TestSigner::Kind::Plain);

    std::string changed = package;
    changed[500] ^= 1;
    TestSigner impostor;  // another key that claims the same key id
    // With the same key id the impostor passes the comparison of ids and has to be caught by the
    // signature itself.
    impostor.take_key_id_of(signer);
    const TestSigner other;  // another key with an id of its own

    struct Case {
        const char* what;
        std::string file;
        std::string message;
        std::string_view error;
    };
    // The errors also fix the order of the checks. "another key" fails on its id before its
    // signature is tried, and the impostor, whose two signatures are both wrong, is reported for
    // the one over the file, not the one over the trusted comment. Changing only the trusted
    // comment leaves the file's signature valid, so the second one must be checked as well.
    const Case cases[] = {
        {"one changed byte", good, changed, "the signature does not match the file"},
        {"one changed byte (Ed)", plain, changed, "the signature does not match the file"},
        {"one byte more", good, package + "x", "the signature does not match the file"},
        {"another key with the same id", impostor.sign(package), package, "the signature does not match the file"},
        {"another key", other.sign(package), package, "the signature was made with another key"},
        {"the trusted comment changed", with_line(good, 2, "trusted comment: timestamp:2 file:ambrel"), package,
         "the trusted comment does not match its signature"},
        // The algorithm says what was signed: relabelled, nothing matches.
        {"Ed relabelled ED", relabelled(plain, "ED"), package, "the signature does not match the file"},
        {"ED relabelled Ed", relabelled(good, "Ed"), package, "the signature does not match the file"},
    };
    for (const Case& c : cases) {
        auto result = verify(key, c.file, c.message);
        ASSERT_FALSE(result.ok()) << c.what;
        // Refused is for well-formed files that do not match; malformed ones give Corrupt.
        EXPECT_EQ(result.error().kind, ErrorKind::Refused) << c.what;
        EXPECT_EQ(result.error().message, c.error) << c.what;
    }
}

// A file read through its descriptor (an update package, never held in
// memory) verifies exactly as its bytes do: hashed in 1 MiB pieces, or mapped.
TEST(MinisignTest, AFileVerifiesAsItsBytesDo) {
    const TestSigner signer;
    const PublicKey key = key_of(signer);
    test::TempDir dir;
    // 16 bytes times 163843 is 2621488: two full pieces of 1 MiB and a shorter third. The byte
    // changed below is the last one, so a reader that dropped the partial piece would accept it.
    const std::string package = test::repeat("0123456789abcdef", (size_t{5} << 20) / 32 + 3);  // 2.5 MiB and a bit
    std::string last_changed = package;
    last_changed.back() ^= 1;
    // Each call writes to the same path, so a descriptor must not be used after the next call;
    // here each is a temporary that ends with its statement. The offset is left at the end of the
    // file, where a reader relying on it would find no bytes.
    auto open_file = [&dir](const std::string& bytes) {
        test::write_file(dir / "package", bytes);
        Fd fd(::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC));
        ::lseek(fd.get(), 0, SEEK_END);  // reads go by position
        return fd;
    };
    for (auto kind : {TestSigner::Kind::Plain, TestSigner::Kind::Prehashed}) {
        SCOPED_TRACE(kind == TestSigner::Kind::Plain ? "Ed" : "ED");
        const std::string file = signer.sign(package, kind, "file:ambrel");
        auto comment = verify_file(key, file, open_file(package));
        ASSERT_TRUE(comment.ok()) << comment.error().message;
        EXPECT_EQ(*comment, "file:ambrel");
        for (const std::string& other : {last_changed, package.substr(0, package.size() - 1), std::string()}) {
            auto refused = verify_file(key, file, open_file(other));
            // Prints the size and not the content, which can be 2.5 MiB.
            ASSERT_FALSE(refused.ok()) << other.size();
            EXPECT_EQ(refused.error().message, "the signature does not match the file") << other.size();
        }
        // An empty file needs care where the content is mapped, because mmap refuses a length of
        // zero.
        EXPECT_TRUE(verify_file(key, signer.sign("", kind), open_file("")).ok());
        EXPECT_EQ(verify_file(key, "not a signature", open_file(package)).error().kind, ErrorKind::Corrupt);
    }
    // An Fd that holds no open file is a failure to read, kept apart from a signature that does
    // not match.
    EXPECT_EQ(verify_file(key, signer.sign(package), Fd()).error().kind, ErrorKind::Io);
}

TEST(MinisignTest, WhatIsNoSignatureFileIsMalformed) {
    const TestSigner signer;
    const PublicKey key = key_of(signer);
    const std::string good = signer.sign("x");
    const std::vector<std::string> lines = lines_of(good);
    // A full signature line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for
    // the signature. This one is a single byte short.
    const std::string short_signature = test::to_base64(decode_base64(lines[1])->substr(0, 73));
    // Most cases spoil one thing in a good file. Four empty lines pass a mere count of lines. An
    // unknown algorithm is Corrupt, whereas swapping Ed and ED above is Refused. The overlong
    // comment is Corrupt too, so its length has to be checked before its signature, which would
    // give Refused.
    const std::string cases[] = {
        "",
        "\n\n\n\n",
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",  // three lines
        good + "extra\n",                                     // five
        with_line(good, 0, "comment: x"),                     // no untrusted comment
        with_line(good, 2, "trusted-comment: x"),             // no trusted comment
        with_line(good, 1, "not base64!"),
        with_line(good, 1, short_signature),                                // 73 bytes
        with_line(good, 3, test::to_base64(std::string(63, 'g'))),          // a short global signature
        relabelled(good, "Xx"),                                             // an unknown algorithm
        with_line(good, 2, "trusted comment: " + std::string(20000, 'c')),  // far too long
    };
    for (const std::string& file : cases) {
        auto result = verify(key, file, "x");
        ASSERT_FALSE(result.ok()) << file;
        EXPECT_EQ(result.error().kind, ErrorKind::Corrupt) << file;
    }
}

TEST(MinisignTest, PublicKeysAreReadFromTheFileOrItsKeyLine) {
    const TestSigner signer;
    const std::string file = signer.public_key_file();
    const std::string line = lines_of(file).at(1);
    // The comment line is optional, and white space around the whole text does not count.
    for (const std::string& text : {file, line, line + "\n", "  " + file + "\n\n"}) {
        auto key = parse_public_key(text);
        ASSERT_TRUE(key.ok()) << text;
        EXPECT_TRUE(verify(*key, signer.sign("m"), "m").ok());
    }
    // The key decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, so 41
    // is one short. "ED" is a label for signatures only; a public key carries "Ed" even when it
    // checks prehashed ones.
    const std::string raw = *decode_base64(line);
    const std::string refused[] = {
        "",
        "untrusted comment: only a comment\n",
        file + line + "\n",                     // three lines
        test::to_base64(raw.substr(0, 41)),     // short
        test::to_base64("ED" + raw.substr(2)),  // not an Ed25519 key
        "untrusted comment: x\nnot base64",
    };
    for (const std::string& text : refused) {
        auto key = parse_public_key(text);
        ASSERT_FALSE(key.ok()) << text;
        EXPECT_EQ(key.error().message, "not a minisign public key");
    }
}

// The formats are those of the `minisign` tool: its keys and both of its
// signatures verify here, and a changed file does not.
TEST(MinisignTest, TheMinisignToolsFilesVerify) {
    test::TempDir dir;
    const std::string d = test::shell_quote(dir.path().string());
    // Needs the minisign tool on the path; without it the test fails here and is not skipped. -W
    // makes a key without a password, so that no command stops to ask for one.
    ASSERT_EQ(test::run("minisign -G -W -p " + d + "/key.pub -s " + d + "/key.sec >/dev/null"), 0);
    test::write_file(dir / "package", test::repeat("package ", 1000));
    ASSERT_EQ(test::run("minisign -S -s " + d + "/key.sec -m " + d + "/package -x " + d +
                        "/prehashed.minisig -t 'release 0.4.4' >/dev/null"),
              0);
    // -l asks for the legacy signature over the file itself; the command above signs its hash.
    ASSERT_EQ(test::run("minisign -S -l -s " + d + "/key.sec -m " + d + "/package -x " + d +
                        "/legacy.minisig -t 'release 0.4.4' >/dev/null"),
              0);

    auto key = parse_public_key(test::read_file(dir / "key.pub"));
    ASSERT_TRUE(key.ok()) << key.error().message;
    const std::string package = test::read_file(dir / "package");
    for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
        const std::string file = test::read_file(dir / name);
        auto comment = verify(*key, file, package);
        ASSERT_TRUE(comment.ok()) << name << ": " << comment.error().message;
        EXPECT_EQ(*comment, "release 0.4.4");
        EXPECT_FALSE(verify(*key, file, package + " ").ok()) << name;
    }
    auto algorithm = [&dir](const char* name) {
        return decode_base64(lines_of(test::read_file(dir / name)).at(1))->substr(0, 2);
    };
    // Makes sure the tool wrote one signature of each algorithm; otherwise the loop above could
    // have checked the same one twice.
    EXPECT_EQ(algorithm("prehashed.minisig"), "ED");
    EXPECT_EQ(algorithm("legacy.minisig"), "Ed");
}

TEST(MinisignTest, Base64IsStrict) {
    EXPECT_EQ(*decode_base64("aGVsbG8="), "hello");
    EXPECT_EQ(*decode_base64(" aGVsbG8=\n"), "hello");
    // Empty input decodes to an empty string without an error, so callers must check the length
    // they need.
    EXPECT_EQ(*decode_base64(""), "");
    // In turn: missing padding, a blank inside, text after the padding, and the URL alphabet,
    // whose "-" and "_" are not accepted even though the length of four is right.
    for (std::string_view bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=x", "a-_b"})
        EXPECT_FALSE(decode_base64(bad).ok()) << bad;
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::minisign
