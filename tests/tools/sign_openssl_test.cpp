// A real signature: a certificate's to-be-signed part is signed by a CA key with the
// openssl command, sign puts it into a copy whose signature was spoiled, and openssl
// verify accepts the result. The test PKI is made here, at test time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/tools/der_build.h"
#include "tests/tools/tool_run.h"

using namespace brix::test;

namespace {

int sh(const std::string& cmd) {
    int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const std::string kEcdsaSha256 = unhex("300a06082a8648ce3d040302");

// Two CAs with one name: "small" signs with P-256 (70 to 72 bytes), "large" with
// P-521 (137 to 139 bytes, a BIT STRING in long form). The leaf, issued by small, is
// a version 1 certificate without key identifiers, so either CA can stand as issuer.
// Header size and whole element at offset at of der, from the encoding rules.
size_t header_size(const std::string& der, size_t at) {
    uint8_t first = uint8_t(der.at(at + 1));
    return 2 + ((first & 0x80) ? (first & 0x7F) : 0);
}
std::string element_at(const std::string& der, size_t at) {
    size_t header = header_size(der, at), len = uint8_t(der.at(at + 1));
    if (len & 0x80) {
        len = 0;
        for (size_t i = at + 2; i < at + header; ++i) len = len << 8 | uint8_t(der.at(i));
    }
    return der.substr(at, header + len);
}

class SignWithOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { made_ = make_pki(); }
    static void TearDownTestSuite() {
        delete tbs_;
        delete dir_;
    }
    // Checked here so that a missing PKI fails each test instead of skipping it.
    void SetUp() override { ASSERT_TRUE(made_) << "the openssl command could not make the test PKI"; }

    static bool make_pki() {
        dir_ = new TempDir();
        const std::string d = dir_->dir();
        auto ca = [&](const char* name, const char* curve) {
            return sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:" + curve +
                      " -nodes -keyout " + name + ".key -out " + name +
                      ".pem -days 3 -subj /CN=A -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign") == 0;
        };
        if (!ca("small", "P-256") || !ca("large", "P-521")) return false;
        if (sh("cd " + d +
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key"
               " -out leaf.csr -subj /CN=x"
               " && openssl x509 -req -in leaf.csr -CA small.pem -CAkey small.key -set_serial 1"
               " -days 3 -outform DER -out leaf.der") != 0)
            return false;
        const std::string leaf = read_file(d + "/leaf.der");
        tbs_ = new std::string(element_at(leaf, header_size(leaf, 0)));
        write_file(d + "/tbs.der", *tbs_);
        // Subject CN=x keeps the to-be-signed part at 169 bytes: with a 71-byte
        // signature the outer content is 255 bytes, with 72 it is 256.
        return tbs_->size() == 169;
    }

    static std::string path(const std::string& name) { return dir_->file(name); }

    // A signature by ca over the to-be-signed part, drawn again until it has the
    // wanted size (0: any size).
    static std::string signature(const std::string& ca, size_t size, const std::string& data_file = "tbs.der") {
        for (int i = 0; i < 100; ++i) {
            if (sh("cd " + dir_->dir() + " && openssl dgst -sha256 -sign " + ca + ".key -out sig.der " + data_file) !=
                0)
                return "";
            std::string sig = read_file(path("sig.der"));
            if (size == 0 || sig.size() == size) return sig;
        }
        return "";
    }

    // The leaf with a signature over other data: well-formed, but wrong.
    static std::string spoiled_leaf(const std::string& ca, size_t sig_size) {
        write_file(path("other.bin"), "not the to-be-signed part");
        return cert_der(*tbs_, kEcdsaSha256, signature(ca, sig_size, "other.bin"));
    }

    static bool verify(const std::string& ca, const std::string& cert_pem) {
        write_file(path("check.pem"), cert_pem);
        return sh("openssl verify -CAfile " + path(ca + ".pem") + " " + path("check.pem")) == 0;
    }

    static std::string to_pem(const std::string& der) {
        write_file(path("conv.der"), der);
        EXPECT_EQ(sh("openssl x509 -inform DER -in " + path("conv.der") + " -out " + path("conv.pem")), 0);
        return read_file(path("conv.pem"));
    }
    static std::string pem_to_der(const std::string& pem) {
        write_file(path("conv.pem"), pem);
        EXPECT_EQ(sh("openssl x509 -in " + path("conv.pem") + " -outform DER -out " + path("conv.der")), 0);
        return read_file(path("conv.der"));
    }

    static TempDir* dir_;
    static std::string* tbs_;
    static bool made_;
};

TempDir* SignWithOpenssl::dir_ = nullptr;
std::string* SignWithOpenssl::tbs_ = nullptr;
bool SignWithOpenssl::made_ = false;

struct Swap {
    const char* name;
    const char* old_ca;
    size_t old_size;
    const char* new_ca;
    size_t new_size;
    const char* outer_header;  // expected first bytes of the result
};

const Swap kSwaps[] = {
    {"outer_255_to_256", "small", 71, "small", 72, "30820100"},
    {"outer_256_to_255", "small", 72, "small", 71, "3081ff"},
    {"bit_string_to_long_form", "small", 0, "large", 0, "308201"},
    {"bit_string_to_short_form", "large", 0, "small", 71, "3081ff"},
};

TEST_F(SignWithOpenssl, ReplacedSignatureVerifiesForDerAndPemInput) {
    for (const Swap& s : kSwaps) {
        for (bool pem : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (pem ? " PEM" : " DER"));
            const std::string spoiled = spoiled_leaf(s.old_ca, s.old_size);
            const std::string spoiled_pem = to_pem(spoiled);
            ASSERT_FALSE(verify(s.new_ca, spoiled_pem)) << "the spoiled copy must not verify";

            const std::string sig = signature(s.new_ca, s.new_size);
            ASSERT_FALSE(sig.empty());
            // Colon-separated, in lines, as the openssl command prints it.
            std::string text;
            for (size_t i = 0; i < sig.size(); ++i) text += to_hex(sig.substr(i, 1)) + (i % 16 == 15 ? ":\n" : ":");
            write_file(path("sig.txt"), text);
            write_file(path("in"), pem ? spoiled_pem : spoiled);

            RunResult r = run({SIGN_PROGRAM, path("in"), path("sig.txt"), path("out")});
            ASSERT_EQ(r.code, 0) << r.err;
            const std::string out = read_file(path("out"));
            const std::string der = pem ? pem_to_der(out) : out;
            if (pem) {
                EXPECT_EQ(out.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
            }
            EXPECT_EQ(to_hex(der.substr(0, std::string(s.outer_header).size() / 2)), s.outer_header);
            EXPECT_EQ(der, cert_der(*tbs_, kEcdsaSha256, sig));
            EXPECT_TRUE(verify(s.new_ca, pem ? out : to_pem(out)));
        }
    }
}

TEST_F(SignWithOpenssl, OtherCaSignatureDoesNotVerify) {
    // The check above means something only if verify looks at the signature.
    write_file(path("sig.txt"), to_hex(signature("large", 0)));
    write_file(path("in"), to_pem(spoiled_leaf("small", 0)));
    RunResult r = run({SIGN_PROGRAM, path("in"), path("sig.txt"), path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(verify("small", read_file(path("out"))));
    EXPECT_TRUE(verify("large", read_file(path("out"))));
}

}  // namespace
