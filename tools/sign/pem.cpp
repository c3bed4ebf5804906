#include "tools/sign/pem.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/byte_writer.h"

namespace sign {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kEnd = "-----END ";
constexpr size_t kLineChars = 64;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The Base64 body of a PEM text that begins with kBegin, its label copied out.
// Returns false for any deviation from the accepted layout.
bool pem_body(std::string_view text, char* label, std::string_view* body) {
    text.remove_prefix(kBegin.size());
    size_t close = text.find(kDashes);
    // An empty label is refused, and the upper limit leaves room for the closing zero byte in the
    // caller's label array.
    if (close == std::string_view::npos || close == 0 || close > kMaxLabel) return false;
    std::string_view name = text.substr(0, close);
    // The body starts on the next line; a CR before the LF is passed over with the rest of this
    // line.
    size_t lf = text.find('\n', close + kDashes.size());
    if (lf == std::string_view::npos) return false;
    std::string_view rest = text.substr(lf + 1);

    // Room for the longest END marker: 9 + 79 + 5 characters and the zero byte. Using the label
    // just read makes an END line with another label fail to match.
    char marker[kEnd.size() + kMaxLabel + kDashes.size() + 1];
    int m = std::snprintf(marker, sizeof marker, "%.*s%.*s%.*s", int(kEnd.size()), kEnd.data(), int(name.size()),
                          name.data(), int(kDashes.size()), kDashes.data());
    if (m < 0 || size_t(m) >= sizeof marker) return false;
    size_t end = rest.find(std::string_view(marker, size_t(m)));
    if (end == std::string_view::npos) return false;

    std::memcpy(label, name.data(), name.size());
    label[name.size()] = 0;
    *body = rest.substr(0, end);
    return true;
}

// Base64 characters of body with white space dropped, decoded into out.
bool decode_body(std::string_view body, Bytes* out) {
    Bytes chars;
    if (!chars.allocate(body.size())) return false;
    size_t n = 0;
    for (char c : body) {
        if (is_space(c)) continue;
        if (!is_base64_char(c)) return false;
        chars.data.get()[n++] = static_cast<uint8_t>(c);
    }
    // Base64 comes in groups of four characters, and the decoder takes its length as an int.
    // Refusing n == 0 also guarantees that the two characters looked at for padding exist.
    if (n == 0 || n % 4 != 0 || n > INT_MAX) return false;
    if (!out->allocate(n / 4 * 3)) return false;
    int got = EVP_DecodeBlock(out->data.get(), chars.begin(), static_cast<int>(n));
    if (got < 0 || size_t(got) != out->size) return false;
    // The block decoder counts padding as data bytes; they are not part of the DER.
    const uint8_t* last = chars.begin() + n;
    // Four characters decode to three bytes; one '=' leaves two of them and "==" leaves one.
    if (last[-1] == '=') out->size -= (last[-2] == '=') ? 2 : 1;
    return true;
}

}  // namespace

bool read_cert_input(Bytes file, CertInput* out) {
    // The text ends at the first zero byte, as a C string would.
    const char* base = reinterpret_cast<const char*>(file.begin());
    std::string_view text(base, strnlen(base, file.size));
    size_t first = 0;
    while (first < text.size() && is_space(text[first])) ++first;
    text.remove_prefix(first);
    if (text.substr(0, kBegin.size()) != kBegin) {
        out->pem = false;
        out->label[0] = 0;
        // The whole buffer moves on, including any leading white space, because the skipping above
        // only changed the view.
        out->der = std::move(file);
        return true;
    }
    out->pem = true;
    std::string_view body;
    if (!pem_body(text, out->label, &body) || !decode_body(body, &out->der)) {
        std::fprintf(stderr, "ERROR: invalid PEM input\n");
        return false;
    }
    return true;
}

bool encode_pem(const char* label, const uint8_t* der, size_t n, Bytes* out) {
    if (n > INT_MAX) {
        std::fprintf(stderr, "ERROR: DER object is too large\n");
        return false;
    }
    size_t b64_len = (n + 2) / 3 * 4;
    Bytes b64;
    if (!b64.allocate(b64_len)) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    int got = EVP_EncodeBlock(b64.data.get(), der, static_cast<int>(n));
    if (got < 0 || size_t(got) != b64_len) {
        std::fprintf(stderr, "ERROR: Base64 encoding failed\n");
        return false;
    }
    size_t lines = (b64_len + kLineChars - 1) / kLineChars;
    size_t label_len = std::strlen(label);
    size_t total = kBegin.size() + label_len + kDashes.size() + 2 + b64_len + 2 * lines + kEnd.size() + label_len +
                   kDashes.size() + 2;
    if (!out->allocate(total)) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    brix::ByteWriter w(out->data.get(), out->size);
    auto text = [&w](const char* s) { return w.add_bytes(s, std::strlen(s)); };
    bool ok = text("-----BEGIN ") && text(label) && text("-----\r\n");
    for (size_t at = 0; ok && at < b64_len; at += kLineChars) {
        size_t k = b64_len - at < kLineChars ? b64_len - at : kLineChars;
        ok = w.add_bytes(b64.begin() + at, k) && text("\r\n");
    }
    ok = ok && text("-----END ") && text(label) && text("-----\r\n");
    if (!ok || w.written() != total) {
        std::fprintf(stderr, "ERROR: Base64 encoding failed\n");
        return false;
    }
    return true;
}

}  // namespace sign
