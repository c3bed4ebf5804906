// sign: puts an ECDSA signature computed elsewhere into an X.509 certificate.
#include <cstdio>

#include "common/cli.h"
#include "tools/sign/certificate.h"
#include "tools/sign/file_io.h"
#include "tools/sign/pem.h"
#include "tools/sign/signature.h"

namespace {

const char kUsage[] =
    "Usage: sign input.pem|input.der signature.txt output.pem|output.der\n"
    "\n"
    "Replaces the signature of the certificate in input by the DER ECDSA signature\n"
    "written in hexadecimal in signature.txt, and writes the certificate to output in\n"
    "the input's form (PEM or DER). Exit status 0 on success, 1 after an error.\n";

// Only the PEM form needs a second buffer; it reuses the label read from the input, so the BEGIN
// and END lines keep their text.
bool write_output(const char* path, const sign::CertInput& input, const sign::Bytes& der) {
    if (!input.pem) return sign::write_whole_file(path, der.begin(), der.size);
    sign::Bytes text;
    return sign::encode_pem(input.label, der.begin(), der.size, &text) &&
           sign::write_whole_file(path, text.begin(), text.size);
}

// Each step prints its own error, so a failure here only has to return 1. The output is touched
// last: a bad certificate or signature leaves an existing output file alone.
int run(const char* in_path, const char* sig_path, const char* out_path) {
    sign::Bytes file;
    sign::CertInput input;
    if (!sign::read_whole_file(in_path, &file) || !sign::read_cert_input(std::move(file), &input)) return 1;
    // Holds pointers into input.der, which must therefore stay unchanged until the rebuild is
    // done.
    sign::CertParts parts;
    if (!sign::walk_certificate(input.der.begin(), input.der.size, &parts)) return 1;

    sign::Bytes sig_text, sig;
    if (!sign::read_whole_file(sig_path, &sig_text) || !sign::parse_signature(sig_text, &sig)) return 1;

    sign::Bytes rebuilt;
    if (!sign::rebuild_certificate(parts, sig.begin(), sig.size, &rebuilt)) return 1;
    if (!write_output(out_path, input, rebuilt)) return 1;

    std::printf("Signature replaced successfully.\n");
    std::printf("Output: %s\n", out_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the argument count check, since a request for help does not carry the three
    // file names.
    if (brix::answer_help_or_version(argc, argv, "sign", kUsage)) return 0;
    // The program name and three paths make four.
    if (argc != 4) {
        // argv[0] may be absent when argc is 0, hence the fixed name as a fallback.
        std::fprintf(stderr, "Usage: %s input.pem|input.der signature.txt output.pem|output.der\n",
                     argc > 0 ? argv[0] : "sign");
        return 1;
    }
    return run(argv[1], argv[2], argv[3]);
}
