// Where sign's output lands: the output file may be the input, and a write that fails
// halfway (a full disk, a file size limit) must leave the old file whole.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/tools/der_build.h"
#include "tests/tools/tool_run.h"

using namespace brix::test;

namespace {

// Large enough that a file size limit can hold the tool's messages but not its output.
const std::string kCert = cert_der(sequence_of_size(3000), tlv(0x30, unhex("06012a")), unhex("3000"));
// Hex text, the form in which the tool takes a signature: an 8-byte SEQUENCE holding the INTEGERs
// 1 and 2.
const std::string kSig = "3006020101020102";
// Bytes the tool may write to any one file. kCert is 3014 bytes (4 + 3000 + 5 + 5) and its PEM
// form is longer still, while the one-line error message fits.
constexpr long kSizeLimit = 1000;

// EVP_EncodeBlock ends its text with a zero byte, hence the extra byte in the buffer; its return
// value does not count that zero, so the resize drops it. For the 3014 bytes of kCert this gives 4
// * 1005 = 4020 characters, cut into 63 lines.
std::string pem_of(const std::string& der) {
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
    return text + "-----END CERTIFICATE-----\n";
}

// Returns a set because directory_iterator promises no order; a leftover temporary file shows up
// as an extra name.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// stat follows a link to its target. A path that cannot be examined gives 0, which matches none of
// the modes expected below.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Form {
    const char* name;
    std::string input;
};
// pem_of reads kCert while the globals are being initialised, so kCert has to stay defined above
// this array.
const Form kForms[] = {{"der", kCert}, {"pem", pem_of(kCert)}};

TEST(SignOutput, FailedWriteOverTheInputKeepsTheInput) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const std::string cert = dir.file("c"), sig = dir.file("s.txt");
        write_file(cert, form.input);
        write_file(sig, kSig);
        // Room for the messages, not for the new certificate.
        RunResult r = run({SIGN_PROGRAM, cert, sig, cert}, "", {}, kSizeLimit);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "ERROR: cannot write '" + cert + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(cert) == form.input) << "the input must survive";
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string>{"c", "s.txt"})) << "no temporary file stays";

        // A new output name that cannot be written completely is not left behind.
        r = run({SIGN_PROGRAM, cert, sig, dir.file("new")}, "", {}, kSizeLimit);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string>{"c", "s.txt"}));
    }
}

TEST(SignOutput, OutputOverTheInputReplacesItInPlace) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const std::string cert = dir.file("c"), sig = dir.file("s.txt");
        write_file(cert, form.input);
        write_file(sig, kSig);
        RunResult expected = run({SIGN_PROGRAM, cert, sig, dir.file("expected")});
        ASSERT_EQ(expected.code, 0) << expected.err;

        ASSERT_EQ(chmod(cert.c_str(), 0640), 0);
        ASSERT_EQ(symlink("c", dir.file("link").c_str()), 0);
        RunResult r = run({SIGN_PROGRAM, cert, sig, dir.file("link")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "Signature replaced successfully.\nOutput: " + dir.file("link") + "\n");
        EXPECT_EQ(read_file(cert), read_file(dir.file("expected")));
        EXPECT_NE(read_file(cert), form.input);
        EXPECT_EQ(mode_of(cert), 0640u) << "the file keeps its mode";
        struct stat st;
        ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(names_in(dir.dir()), (std::set<std::string>{"c", "s.txt", "expected", "link"}));
    }
}

TEST(SignOutput, NewFilesGetTheUsualMode) {
    TempDir dir;
    write_file(dir.file("c"), kCert);
    write_file(dir.file("s.txt"), kSig);
    mode_t mask = umask(022);
    RunResult r = run({SIGN_PROGRAM, dir.file("c"), dir.file("s.txt"), dir.file("out")});
    umask(mask);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(mode_of(dir.file("out")), 0644u);
}

}  // namespace
