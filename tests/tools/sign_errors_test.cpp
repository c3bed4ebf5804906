// Every refusal of sign: its exact message on standard error, exit code 1, nothing on
// standard output and no output file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/tools/der_build.h"
#include "tests/tools/tool_run.h"

using namespace brix::test;

namespace {

// Runs the sign program on small inputs it must refuse and compares its exit code and both output
// streams with fixed text. A tiny certificate and signature, valid in form only, serve as the
// base: a table row spoils one of the two and leaves the other good, so the message can be traced
// to a single cause. A separate test shows that the unspoiled pair is accepted, and the last two
// cover argument counts and files that cannot be opened, read or written.
const std::string kTbs = tlv(0x30, unhex("020101"));
const std::string kAlg = tlv(0x30, unhex("06012a"));
// The whole is 30 0f, then 30 03 02 01 01, 30 03 06 01 2a and 03 03 00 30 00: 15 content bytes, 17
// in all. Rows that replace the outer header with substr(2) rely on it being two bytes long.
const std::string kCert = cert_der(kTbs, kAlg, unhex("3000"));
// A SEQUENCE of the INTEGERs 1 and 2, six content bytes. It has the form of an ECDSA signature but
// signs nothing, which is enough here because no test in this file verifies it.
const std::string kSig = "3006020101020102";

// Puts the same label in both markers and does not check the body, so a row can pass a broken one.
// Rows with differing or missing markers have to spell out their text.
std::string pem(const std::string& label, const std::string& body) {
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}
// kCert in Base64.
const std::string kCertB64 = "MA8wAwIBATADBgEqAwMAMAA=";

// The input is a std::string because DER and one of the PEM rows contain zero bytes, which a C
// string would cut short. The name becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct ErrorCase {
    const char* name;
    std::string input;
    std::string sig;
    const char* message;
};

// These rows are built at start-up from the constants above, which must stay defined before them
// in this file. Each row should break one rule and keep the others: foreign_character swaps in
// four characters for the last four, so the body is still 24 long and only the asterisk is wrong.
// In content_past_end the header 30 10 claims 16 content bytes where 15 follow.
const ErrorCase kCases[] = {
    // Input form.
    {"empty_label", pem("", kCertB64), kSig, "ERROR: invalid PEM input\n"},
    {"label_of_80", pem(std::string(80, 'L'), kCertB64), kSig, "ERROR: invalid PEM input\n"},
    {"no_line_after_begin", "-----BEGIN CERTIFICATE-----" + kCertB64, kSig, "ERROR: invalid PEM input\n"},
    {"no_end_marker", "-----BEGIN CERTIFICATE-----\n" + kCertB64 + "\n", kSig, "ERROR: invalid PEM input\n"},
    {"end_of_other_label", "-----BEGIN CERTIFICATE-----\n" + kCertB64 + "\n-----END X509 CRL-----\n", kSig,
     "ERROR: invalid PEM input\n"},
    {"header_line", pem("CERTIFICATE", "Proc-Type: 4,ENCRYPTED\n\n" + kCertB64), kSig, "ERROR: invalid PEM input\n"},
    {"body_not_multiple_of_4", pem("CERTIFICATE", kCertB64.substr(1)), kSig, "ERROR: invalid PEM input\n"},
    {"empty_body", pem("CERTIFICATE", "\r\n  \n"), kSig, "ERROR: invalid PEM input\n"},
    {"foreign_character", pem("CERTIFICATE", kCertB64.substr(0, 20) + "*AA="), kSig, "ERROR: invalid PEM input\n"},
    {"zero_byte_ends_text",
     std::string("-----BEGIN CERTIFICATE-----\n") + kCertB64 + '\0' + "\n-----END CERTIFICATE-----\n", kSig,
     "ERROR: invalid PEM input\n"},

    // The outer SEQUENCE and its strict length.
    {"empty_der", "", kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"set_not_sequence", unhex("3100"), kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"indefinite_length", unhex("30800000"), kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"long_form_below_128", unhex("3081050203010203"), kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"length_leading_zero", unhex("30820080") + std::string(0x80, '\0'), kSig,
     "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"five_length_bytes", unhex("30850000000080") + std::string(0x80, '\0'), kSig,
     "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"length_bytes_cut_off", unhex("3082"), kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"content_past_end", unhex("3010") + kCert.substr(2), kSig, "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"lying_long_length", unhex("3084ffffff00") + kCert.substr(2), kSig,
     "ERROR: top-level object is not a DER SEQUENCE\n"},
    {"trailing_byte", kCert + '\0', kSig, "ERROR: trailing data after top-level DER SEQUENCE\n"},

    // The three elements inside.
    {"first_is_integer", tlv(0x30, unhex("020101") + kAlg + unhex("03020030")), kSig,
     "ERROR: first element is not a SEQUENCE\n"},
    {"first_runs_past_outer", tlv(0x30, unhex("3005020101")), kSig, "ERROR: first element is not a SEQUENCE\n"},
    {"outer_empty", tlv(0x30, ""), kSig, "ERROR: first element is not a SEQUENCE\n"},
    {"second_missing", tlv(0x30, kTbs), kSig, "ERROR: second element is not an AlgorithmIdentifier SEQUENCE\n"},
    {"second_is_oid", tlv(0x30, kTbs + unhex("06012a") + unhex("03020030")), kSig,
     "ERROR: second element is not an AlgorithmIdentifier SEQUENCE\n"},
    {"third_missing", tlv(0x30, kTbs + kAlg), kSig, "ERROR: third element is not a BIT STRING signature\n"},
    {"third_is_octet_string", tlv(0x30, kTbs + kAlg + unhex("04020030")), kSig,
     "ERROR: third element is not a BIT STRING signature\n"},
    {"third_runs_past_outer", tlv(0x30, kTbs + kAlg + unhex("0305003000")), kSig,
     "ERROR: third element is not a BIT STRING signature\n"},
    {"element_after_signature", tlv(0x30, kTbs + kAlg + unhex("03020030") + unhex("0500")), kSig,
     "ERROR: unexpected elements after signature\n"},

    // The signature file.
    {"sig_empty", kCert, "", "ERROR: signature hex length is invalid\n"},
    {"sig_only_space_and_colons", kCert, " :\n: \r\n", "ERROR: signature hex length is invalid\n"},
    {"sig_only_0x", kCert, "0x", "ERROR: signature hex length is invalid\n"},
    {"sig_odd_after_0x", kCert, "0X300", "ERROR: signature hex length is invalid\n"},
    {"sig_odd", kCert, "30 00 0", "ERROR: signature hex length is invalid\n"},
    {"sig_non_hex", kCert, "3g00", "ERROR: signature contains non-hexadecimal characters\n"},
    {"sig_second_0x", kCert, "0x0x3000", "ERROR: signature contains non-hexadecimal characters\n"},
    {"sig_one_byte", kCert, "30", "ERROR: ECDSA signature must be ASN.1 DER and start with 30\n"},
    {"sig_not_sequence", kCert, "0201ff", "ERROR: ECDSA signature must be ASN.1 DER and start with 30\n"},
    {"sig_content_missing", kCert, "3001", "ERROR: invalid DER ECDSA signature\n"},
    {"sig_trailing_byte", kCert, "300000", "ERROR: invalid DER ECDSA signature\n"},
    {"sig_long_form_below_128", kCert, "3081060201010201 02", "ERROR: invalid DER ECDSA signature\n"},
    {"sig_indefinite", kCert, "30800000", "ERROR: invalid DER ECDSA signature\n"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its reports
// instead of a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class SignErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SignErrors, PrintsItsMessageAndWritesNothing) {
    const ErrorCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), c.input);
    write_file(dir.file("sig.txt"), c.sig);
    RunResult r = run({SIGN_PROGRAM, dir.file("in"), dir.file("sig.txt"), dir.file("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("out")));
}

// Names the tests after their rows instead of numbering them, as in
// Table/SignErrors.PrintsItsMessageAndWritesNothing/sig_odd, so adding a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Table, SignErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignErrorsTable, ItsCertificateAndSignatureAreAcceptedAsTheyStand) {
    // The table's failures must come from the one thing each row changes.
    TempDir dir;
    write_file(dir.file("in.der"), kCert);
    write_file(dir.file("in.pem"), pem("CERTIFICATE", kCertB64));
    write_file(dir.file("sig.txt"), kSig);
    for (const char* in : {"in.der", "in.pem"}) {
        RunResult r = run({SIGN_PROGRAM, dir.file(in), dir.file("sig.txt"), dir.file("out")});
        EXPECT_EQ(r.code, 0) << in << ": " << r.err;
    }
}

TEST(SignCommandLine, OtherArgumentCountsPrintTheUsage) {
    const std::string usage =
        std::string("Usage: ") + SIGN_PROGRAM + " input.pem|input.der signature.txt output.pem|output.der\n";
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
             {SIGN_PROGRAM}, {SIGN_PROGRAM, "-h"}, {SIGN_PROGRAM, "a", "b"}, {SIGN_PROGRAM, "a", "b", "c", "d"}}) {
        RunResult r = run(argv);
        EXPECT_EQ(r.code, 1) << argv.size();
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

// Files that cannot be had: the message names the file.
TEST(SignFiles, UnreadableInputsAndUnwritableOutputs) {
    TempDir dir;
    write_file(dir.file("in"), kCert);
    write_file(dir.file("sig.txt"), kSig);
    const std::string in = dir.file("in"), sig = dir.file("sig.txt"), out = dir.file("out");
    const std::string missing = dir.file("missing");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{missing, sig, out}, "ERROR: cannot open '" + missing + "'\n"},
        {{in, missing, out}, "ERROR: cannot open '" + missing + "'\n"},
        {{dir.dir(), sig, out}, "ERROR: cannot read '" + dir.dir() + "'\n"},
        // Standard input is a pipe: it has no size to seek to.
        {{"/dev/stdin", sig, out}, "ERROR: cannot seek '/dev/stdin'\n"},
        {{in, sig, missing + "/out"}, "ERROR: cannot create '" + missing + "/out'\n"},
        {{in, sig, "/dev/full"}, "ERROR: cannot write '/dev/full'\n"},
    };
    for (const Row& row : rows) {
        RunResult r = run({SIGN_PROGRAM, row.args[0], row.args[1], row.args[2]});
        EXPECT_EQ(r.code, 1) << row.message;
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(file_exists(out));
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0) << "a failed write must never remove a device";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
