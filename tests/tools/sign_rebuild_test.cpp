// What sign writes: the kept parts byte for byte, the new BIT STRING and the length
// fields around it, in the input's form.
#include <gtest/gtest.h>

#include "tests/tools/der_build.h"
#include "tests/tools/tool_run.h"

using namespace brix::test;

namespace {

// 12 bytes in all: a two-byte SEQUENCE header and a ten-byte OID element. The length sums in the
// table below count on this size.
const std::string kAlg = unhex("300a06082a8648ce3d040302");  // ecdsa-with-SHA256

// An ECDSA-shaped signature of exactly total bytes.
std::string sig_of_size(size_t total) {
    return sequence_of_size(total);
}

struct Signed {
    RunResult result;
    std::string output;
};

Signed sign_files(const std::string& input, const std::string& sig_text, const std::string& out_name = "out") {
    TempDir dir;
    write_file(dir.file("in"), input);
    write_file(dir.file("sig.txt"), sig_text);
    Signed run;
    run.result = brix::test::run({SIGN_PROGRAM, dir.file("in"), dir.file("sig.txt"), dir.file(out_name)});
    run.output = read_file(dir.file(out_name));
    return run;
}

// A second encoder, separate from the tool's, for building input and expected text. Three bytes
// form a 24-bit value that is read out six bits at a time, and '=' stands in for missing bytes.
// Bytes 30 00 give v = 0x300000, hence the indexes 12, 0, 0 and the text "MAA=".
std::string base64(const std::string& bytes) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
        // otherwise spread ones over the upper bits.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

// Builds PEM with bare LF line ends and a free line width, unlike the CR LF and 64 columns
// expected from the tool, so a test can tell rewritten text from copied text.
std::string pem_lf(const std::string& label, const std::string& der, size_t width) {
    std::string b64 = base64(der), out = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + "\n";
    return out + "-----END " + label + "-----\n";
}

TEST(SignRebuild, EmptySequenceSignatureGivesBitStringContent003000) {
    const std::string tbs = tlv(0x30, unhex("a003020102020101"));
    Signed run = sign_files(cert_der(tbs, kAlg, sig_of_size(72)), "3000");
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    EXPECT_EQ(to_hex(run.output), "301b" + to_hex(tbs) + to_hex(kAlg) + "0303003000");
}

TEST(SignRebuild, SignatureTextFormsAllGiveTheSameBytes) {
    const std::string tbs = tlv(0x30, unhex("020101"));
    const std::string sig = unhex("3006020101020102");
    const std::string expected = cert_der(tbs, kAlg, sig);
    for (const char* text : {"3006020101020102", "0x3006020101020102", "0X30:06:02:01:01:02:01:02",
                             "30 06 02 01\r\n01 02\n\t01 02\n", "30:06:02:01:01:02:01:02\n", "3006020101020102\n\n"}) {
        Signed run = sign_files(cert_der(tbs, kAlg, sig_of_size(71)), text);
        EXPECT_EQ(run.result.code, 0) << text << ": " << run.result.err;
        EXPECT_EQ(to_hex(run.output), to_hex(expected)) << text;
    }
}

TEST(SignRebuild, ReportsSuccessOnStandardOutputOnly) {
    TempDir dir;
    write_file(dir.file("in"), cert_der(tlv(0x30, ""), kAlg, "\x30"));
    write_file(dir.file("sig.txt"), "3000");
    RunResult r = run({SIGN_PROGRAM, dir.file("in"), dir.file("sig.txt"), dir.file("o.pem")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Signature replaced successfully.\nOutput: " + dir.file("o.pem") + "\n");
    EXPECT_EQ(r.err, "");
    // DER in, DER out, whatever the output's name says.
    EXPECT_EQ(read_file(dir.file("o.pem")).substr(0, 1), "\x30");
}

// Old and new signature sizes chosen so that the BIT STRING's and the outer length
// fields change size; the expected header bytes are spelled out.
struct LengthCase {
    const char* name;
    // Whole size of the first element, its own tag and length included.
    size_t tbs_size;
    size_t old_sig;
    size_t new_sig;
    // Tag and length of the outer SEQUENCE as hex.
    const char* outer_header;
    // Tag and length of the BIT STRING as hex. The length counts the unused-bits byte 00, but that
    // byte is not part of this text.
    const char* bits_header;
};

// Outer length = tbs_size + 12 + BIT STRING header + 1 + new_sig. For grow_71_to_72 that is 100 +
// 12 + 2 + 1 + 72 = 187 = 0xbb. A length up to 127 takes one byte; 128 needs 81 80, 256 needs 82
// 01 00 and 65536 needs 83 01 00 00. With 127 signature bytes the BIT STRING length reaches 128,
// so its header grows to three bytes and the outer length becomes 40 + 12 + 3 + 128 = 183 = 0xb7.
const LengthCase kLengths[] = {
    {"grow_71_to_72", 100, 71, 72, "3081bb", "0349"},
    {"shrink_72_to_71", 100, 72, 71, "3081ba", "0348"},
    {"bits_126_short_form", 40, 127, 126, "3081b5", "037f"},
    {"bits_127_becomes_long_form", 40, 126, 127, "3081b7", "038180"},
    {"bits_254_one_length_byte", 40, 255, 254, "30820136", "0381ff"},
    {"bits_255_two_length_bytes", 40, 254, 255, "30820138", "03820100"},
    {"outer_255", 169, 72, 71, "3081ff", "0348"},
    {"outer_crosses_to_256", 169, 71, 72, "30820100", "0349"},
    {"outer_65535", 65535 - 12 - 74, 72, 71, "3082ffff", "0348"},
    {"outer_crosses_to_65536", 65535 - 12 - 74, 71, 72, "3083010000", "0349"},
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of a
// dump of the struct's bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class SignLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SignLengths, LengthFieldsFollowTheNewSignature) {
    const LengthCase& c = GetParam();
    const std::string tbs = sequence_of_size(c.tbs_size);
    const std::string new_sig = sig_of_size(c.new_sig);
    Signed run = sign_files(cert_der(tbs, kAlg, sig_of_size(c.old_sig)), to_hex(new_sig));
    ASSERT_EQ(run.result.code, 0) << run.result.err;

    const std::string outer = unhex(c.outer_header), bits = unhex(c.bits_header);
    ASSERT_EQ(run.output.size(), outer.size() + tbs.size() + kAlg.size() + bits.size() + 1 + new_sig.size());
    EXPECT_EQ(to_hex(run.output.substr(0, outer.size())), c.outer_header);
    EXPECT_EQ(run.output.substr(outer.size(), tbs.size()), tbs);
    EXPECT_EQ(to_hex(run.output.substr(outer.size() + tbs.size(), kAlg.size())), to_hex(kAlg));
    size_t at = outer.size() + tbs.size() + kAlg.size();
    EXPECT_EQ(to_hex(run.output.substr(at, bits.size() + 1)), std::string(c.bits_header) + "00");
    EXPECT_EQ(run.output.substr(at + bits.size() + 1), new_sig);
    EXPECT_EQ(run.output, cert_der(tbs, kAlg, new_sig));
}

// The case name becomes part of the test name, so names in the table must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SignLengths, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignPem, SixHundredByteCertificateMakesThirteenCrLfLines) {
    // 4 + 589 + 2 + 5 = 600 bytes out with the signature 3000.
    const std::string tbs = sequence_of_size(589);
    const std::string alg = tlv(0x30, "");
    const std::string expected_der = cert_der(tbs, alg, unhex("3000"));
    ASSERT_EQ(expected_der.size(), 600u);
    // Blank lines before BEGIN, LF line ends and 76-character lines on the way in.
    const std::string input = "\n \r\n\t" + pem_lf("CERTIFICATE", cert_der(tbs, alg, sig_of_size(70)), 76);
    Signed run = sign_files(input, "3000", "out.der");
    ASSERT_EQ(run.result.code, 0) << run.result.err;

    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t crlf; (crlf = run.output.find("\r\n", from)) != std::string::npos; from = crlf + 2)
        lines.push_back(run.output.substr(from, crlf - from));
    EXPECT_EQ(from, run.output.size()) << "text after the last CR LF";
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    std::string b64;
    for (size_t i = 1; i <= 13; ++i) {
        EXPECT_EQ(lines[i].size(), i < 13 ? 64u : 32u) << "line " << i;
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        b64 += lines[i];
    }
    EXPECT_EQ(b64, base64(expected_der));
}

TEST(SignPem, LabelIsKeptAndPaddingIsNotData) {
    // Sizes that leave one and two padding characters, and a label of 79 characters.
    const std::string label(79, 'Q');
    for (size_t tbs_size : {20u, 21u, 22u}) {
        const std::string tbs = sequence_of_size(tbs_size);
        const std::string expected = cert_der(tbs, kAlg, unhex("3000"));
        Signed run = sign_files(pem_lf(label, cert_der(tbs, kAlg, sig_of_size(8)), 64), "3000");
        ASSERT_EQ(run.result.code, 0) << tbs_size << ": " << run.result.err;
        EXPECT_EQ(run.output,
                  "-----BEGIN " + label + "-----\r\n" + base64(expected) + "\r\n-----END " + label + "-----\r\n");
    }
}

TEST(SignPem, TextAfterTheEndMarkerIsIgnored) {
    const std::string tbs = tlv(0x30, unhex("020101"));
    const std::string input = "-----BEGIN CERTIFICATE----- trailing words\r\n" +
                              base64(cert_der(tbs, kAlg, sig_of_size(9))) +
                              "\r\n-----END CERTIFICATE-----\r\n-----BEGIN CERTIFICATE-----\r\nxx";
    Signed run = sign_files(input, "3000");
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    EXPECT_EQ(run.output, "-----BEGIN CERTIFICATE-----\r\n" + base64(cert_der(tbs, kAlg, unhex("3000"))) +
                              "\r\n-----END CERTIFICATE-----\r\n");
}

}  // namespace
