/*
 * Checks on real files how a file entry is made and then encrypted or decrypted. make_file_entry
 * fills a FileEntry and the request lines from a path, and file_encrypt or file_decrypt then works
 * on that entry with 32 bytes of key material, so each test makes the entry first. The fixture
 * gives every test its own temporary directory and the same material. The tests cover the round
 * trip and its file layout, stored metadata that differs between encryptions, refusals that leave
 * no plaintext, and the mode of the written files.
 */
#include "vrell/file_protect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace vrell {
namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct FileTest : ::testing::Test {
    void SetUp() override {
        dir = tmp.dir();
        for (int i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    brix::test::TempDir tmp{"/tmp/vrell-files-"};
    std::string dir;
    uint8_t material[32];
};

TEST_F(FileTest, RoundTripsWithTheMetadataInClear) {
    // Lengths of 13, 0 and 5000 bytes: the empty file must still yield a tag, and its protected
    // form is just the metadata, the zero byte and 16 bytes.
    for (const std::string& content : {std::string("secret plans\n"), std::string(), std::string(5000, 'x')}) {
        std::string a = dir + "/a.txt";
        put(a, content);
        FileEntry e;
        std::vector<std::string> lines;
        ASSERT_TRUE(make_file_entry(a, "m", 5, FileAction::encrypt_r, &e, &lines));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(0, 3), "b05");
        EXPECT_EQ(lines[0], "b05" + file_digest(a, e.metadata, true) + "\r\n");
        EXPECT_EQ(lines[1], "r05\r\n");
        ASSERT_EQ(file_encrypt(e, material), 0);
        std::string bin = brix::test::read_file(a + ".bin");
        EXPECT_EQ(bin.substr(0, e.metadata.size() + 1), e.metadata + std::string(1, '\0'));
        EXPECT_EQ(bin.size(), e.metadata.size() + 1 + content.size() + 16);
        ::unlink(a.c_str());

        FileEntry d;
        ASSERT_TRUE(make_file_entry(a + ".bin", "", 5, FileAction::decrypt_h, &d, &lines));
        EXPECT_EQ(d.metadata, e.metadata);
        // The digest is taken for the name without .bin, so both directions name the same path.
        // The vector is reused, and h05 in its first place shows that the earlier b05 line is
        // gone.
        EXPECT_EQ(lines[0], "h05" + file_digest(a, e.metadata, false) + "\r\n");
        ASSERT_EQ(file_decrypt(d, material), 0);
        EXPECT_EQ(brix::test::read_file(a), content);
    }
}

// Encrypting again under the same name and metadata must not reuse key and nonce:
// the stored metadata, and so the digest the peer derives them from, differ.
TEST_F(FileTest, EachEncryptionAsksForItsOwnKey) {
    std::string a = dir + "/same.txt";
    put(a, "one");
    FileEntry e1, e2;
    std::vector<std::string> l1, l2;
    ASSERT_TRUE(make_file_entry(a, "m", 0, FileAction::encrypt_h, &e1, &l1));
    ASSERT_TRUE(make_file_entry(a, "m", 0, FileAction::encrypt_h, &e2, &l2));
    EXPECT_NE(e1.metadata, e2.metadata);
    EXPECT_NE(l1[0], l2[0]);
    EXPECT_EQ(e1.metadata.compare(0, 2, "m~"), 0);
}

TEST_F(FileTest, RenamedOrChangedFilesDoNotDecrypt) {
    std::string a = dir + "/a.txt";
    put(a, "payload");
    FileEntry e, d;
    std::vector<std::string> lines;
    ASSERT_TRUE(make_file_entry(a, "meta", 1, FileAction::encrypt_r, &e, &lines));
    ASSERT_EQ(file_encrypt(e, material), 0);
    std::string bin = brix::test::read_file(a + ".bin");

    // The ciphertext case replaces the byte 17 from the end, the last one before the 16-byte tag.
    // The short case keeps the metadata, its zero byte and 15 bytes, one fewer than a tag.
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
    } cases[] = {
        {"renamed", dir + "/b.txt.bin", bin},
        {"metadata changed", dir + "/c.txt.bin", "n" + bin.substr(1)},
        {"ciphertext changed", dir + "/d.txt.bin", bin.substr(0, bin.size() - 17) + "!" + bin.substr(bin.size() - 16)},
        {"too short for a tag", dir + "/e.txt.bin", bin.substr(0, e.metadata.size() + 1 + 15)},
    };
    for (const Case& c : cases) {
        put(c.name, c.bytes);
        testing::internal::CaptureStdout();
        bool made = make_file_entry(c.name, "", 1, FileAction::decrypt_r, &d, &lines);
        // Either step may refuse, so a failed entry counts as -1 just like a failed decryption.
        int rc = made ? file_decrypt(d, material) : -1;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_NE(::access(c.name.substr(0, c.name.size() - 4).c_str(), F_OK), 0) << c.what;
    }
    // A wrong key fails as well; the right one still works.
    uint8_t other[32] = {};
    ASSERT_TRUE(make_file_entry(a + ".bin", "", 1, FileAction::decrypt_r, &d, &lines));
    testing::internal::CaptureStdout();
    EXPECT_EQ(file_decrypt(d, other), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Decryption error for file"), std::string::npos);
    // The entry that failed with the other key is used again here, so a failed decryption has to
    // leave it usable.
    EXPECT_EQ(file_decrypt(d, material), 0);
}

TEST_F(FileTest, EntriesRefuseBadNamesAndMetadata) {
    std::string a = dir + "/a.txt";
    put(a, "x");
    // With 2000 bytes and no zero among them, the end of the metadata cannot be found.
    put(dir + "/nozero.bin", std::string(2000, 'm'));
    FileEntry e;
    std::vector<std::string> lines;
    EXPECT_FALSE(make_file_entry(a, "two words", 0, FileAction::encrypt_r, &e, &lines));
    EXPECT_FALSE(make_file_entry(a, "", 0, FileAction::decrypt_r, &e, &lines));  // not .bin
    EXPECT_FALSE(make_file_entry(dir + "/none.bin", "", 0, FileAction::decrypt_h, &e, &lines));
    EXPECT_FALSE(make_file_entry(dir + "/nozero.bin", "", 0, FileAction::decrypt_h, &e, &lines));
    // 256 is the first number that does not fit in one byte.
    EXPECT_FALSE(make_file_entry(a, "m", 256, FileAction::encrypt_r, &e, &lines));
    EXPECT_TRUE(lines.empty());
}

// The protected file and the plaintext it gives back are their owner's only, also
// where they replace a file that others could read.
TEST_F(FileTest, WrittenFilesAreTheOwnersOnly) {
    // A mask of 022 leaves others their read permission on new files, so mode 0600 at the end can
    // only come from the code under test.
    const mode_t old_mask = ::umask(022);
    std::string a = dir + "/a.txt";
    put(a, "plans");
    put(a + ".bin", "an older protected file");
    ASSERT_EQ(::chmod((a + ".bin").c_str(), 0644), 0);
    FileEntry e;
    std::vector<std::string> lines;
    ASSERT_TRUE(make_file_entry(a, "m", 1, FileAction::encrypt_h, &e, &lines));
    ASSERT_EQ(file_encrypt(e, material), 0);
    // Widened so that the decryption replaces a file others can read.
    ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
    FileEntry d;
    ASSERT_TRUE(make_file_entry(a + ".bin", "", 1, FileAction::decrypt_h, &d, &lines));
    ASSERT_EQ(file_decrypt(d, material), 0);
    ::umask(old_mask);
    for (const std::string& path : {a + ".bin", a}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    EXPECT_EQ(brix::test::read_file(a), "plans");
}

}  // namespace
}  // namespace vrell
