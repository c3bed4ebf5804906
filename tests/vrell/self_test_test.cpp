// The known-answer tests of "ttcrypto", in process: every part agrees with its
// recorded answer and prints what a person compares.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vrell/self_tests.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The value printed after `label` on the line that starts with it, from `from` on.
std::string value_after(const std::vector<std::string>& lines, const std::string& label, size_t* from) {
    for (size_t i = *from; i < lines.size(); ++i)
        if (lines[i].compare(0, label.size(), label) == 0) {
            *from = i + 1;
            return lines[i].substr(label.size());
        }
    *from = lines.size();
    return "<missing " + label + ">";
}

TEST(CryptoSelfTest, EveryPartAgreesWithItsKnownAnswer) {
    testing::internal::CaptureStdout();
    int rc = vrell::crypto_self_test();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines = lines_of(out);

    // ECC: the dumps by name, then the verdict line.
    for (const char* name : {"Pub ", "Pub1 ", "DH1 ", "DH2 "})
        EXPECT_NE(("\n" + out).find(std::string("\n") + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(out.compare(0, 5, "Pub \n"), 0) << out;
    EXPECT_NE(out.find("ECC Tests OK\n"), std::string::npos) << out;

    // HMAC: each of the seven results equals the line printed after "Should be".
    size_t at = 0;
    while (at < lines.size() && lines[at] != "Tests HMAC") ++at;
    ASSERT_LT(at + 15, lines.size()) << out;
    ASSERT_EQ(lines[at + 8], "Should be");
    for (size_t i = 1; i <= 7; ++i) {
        EXPECT_EQ(lines[at + i].size(), 64u);
        EXPECT_EQ(lines[at + i], lines[at + 8 + i]) << "case " << i;
    }

    // CCM: ciphertext, tag and plaintext each equal the expected value below them.
    size_t from = at;
    for (const char* label : {"EncryptCCM: ", "tag: ", "DecryptCCM: "}) {
        std::string got = value_after(lines, label, &from);
        EXPECT_EQ(got, value_after(lines, "Should be ", &from)) << label;
    }
    // GCM: two records, the second under the next nonce, so their ciphertexts differ
    // even where the plaintexts agree ("first"/"second" share no prefix, "GCM record"
    // does); each opens to what was sealed.
    std::string c0 = value_after(lines, "EncryptGCM: ", &from);
    value_after(lines, "tag: ", &from);
    EXPECT_EQ(value_after(lines, "DecryptGCM: ", &from), "66697273742047434D207265636F726417");
    std::string c1 = value_after(lines, "EncryptGCM: ", &from);
    EXPECT_EQ(value_after(lines, "tag: ", &from).size(), 32u);
    EXPECT_EQ(value_after(lines, "DecryptGCM: ", &from).substr(0, 12), "7365636F6E64");
    EXPECT_NE(c0, c1);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

}  // namespace
