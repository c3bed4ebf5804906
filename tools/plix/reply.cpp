#include "tools/plix/reply.h"

#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "common/peer_text.h"
#include "common/plix_wire.h"
#include "common/utf8.h"
#include "tools/plix/script_source.h"
#include "tools/plix/status_word.h"

namespace plix {

namespace {

// The answer code of XEND and QUIT.
constexpr int kEndCode = 12;
// The answer code of APDU, whose text is the response: data, then the status word.
constexpr int kApduCode = 6;

bool is_hex(const std::string& s) {
    return s.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// The bytes of text made only of pairs of hex digits; false for any other text. Strict:
// the text is the server's, and a response that is not all bytes is shown as it came,
// never as the bytes of a part of it.
bool hex_bytes(const std::string& text, std::string* bytes) {
    bytes->resize(text.size() / 2);
    size_t n = 0;
    if (!brix::hex_decode(text, reinterpret_cast<uint8_t*>(bytes->data()), bytes->size(), &n)) return false;
    bytes->resize(n);
    return true;
}

}  // namespace

bool answer_status_word(const Answer& a, uint8_t* sw1, uint8_t* sw2) {
    std::string bytes;
    if (a.sign != '+' || a.code != kApduCode || !hex_bytes(a.text, &bytes) || bytes.size() < 2) return false;
    *sw1 = static_cast<uint8_t>(bytes[bytes.size() - 2]);
    *sw2 = static_cast<uint8_t>(bytes[bytes.size() - 1]);
    return true;
}

std::vector<std::string> byte_lines(const std::string& hex) {
    constexpr size_t kPerLine = 16;
    std::vector<std::string> lines;
    std::string bytes;
    if (!hex_bytes(hex, &bytes)) return lines;
    for (size_t at = 0; at < bytes.size(); at += kPerLine) {
        std::string digits, ascii;
        for (size_t i = at; i < at + kPerLine && i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            brix::hex_append_spaced(&digits, &c, 1);
            ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        digits.resize(kPerLine * 3, ' ');
        lines.push_back(digits + " " + ascii);
    }
    return lines;
}

bool parse_answer(const std::string& line, Answer* a) {
    brix::PlixReplyLine r;
    if (!brix::plix_parse_reply_line(line, brix::PlixLineCheck::kExact, &r)) return false;
    a->sign = r.sign;
    a->code = r.code;
    a->number = r.number;
    a->text.assign(r.text.data(), r.text.size());
    return true;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        size_t n = brix::printable_sequence_length(p + i, s.size() - i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (n == 0 && brix::utf8_sequence_length(p + i, s.size() - i) == 2) {
            // A C1 control in UTF-8 is valid JSON as it is, but would reach the terminal
            // that shows the line: its code point is U+0080 to U+009F, the second byte.
            out += "\\u00";
            brix::hex_append(&out, p + i + 1, 1, brix::HexCase::kLower);
            i += 2;
            continue;
        } else if (n == 0) {
            out += "\\u00";
            brix::hex_append(&out, &c, 1, brix::HexCase::kLower);
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string printable(const std::string& s) {
    return brix::escape_controls(std::string_view(s).substr(0, 80));
}

void ReplyPrinter::print_line(const std::string& line) {
    // A server's text reaches a terminal: control characters (escape sequences among
    // them, C1 controls too) are shown as \xNN, never passed on.
    write_line(brix::escape_controls(line));
}

void ReplyPrinter::write_line(const std::string& shown) {
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ReplyPrinter::print_bytes(const std::string& hex) {
    for (const std::string& l : byte_lines(hex)) print_line("    " + l);
}

void ReplyPrinter::sent(const std::string& line) {
    if (!verbose_) return;
    print_line("> " + line);
    Words w = split_words(line);
    // The command APDU as bytes: the third word of an APDU line.
    if (w.first != "APDU" || w.count < 3) return;
    size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        i = line.find_first_not_of(" \r", i);
        size_t e = line.find_first_of(" \r", i);
        if (k == 2) {
            print_bytes(line.substr(i, e == std::string::npos ? std::string::npos : e - i));
            break;
        }
        i = e;
    }
}

void ReplyPrinter::begin(const std::string& line, const std::string& name) {
    name_ = name;
    answers_.clear();
    if (format_ == Format::kText) print_line(line);
}

void ReplyPrinter::answer(const std::string& line, const Answer& a) {
    if (format_ == Format::kJson) {
        answers_.push_back(a);
        return;
    }
    print_line(line);
    uint8_t sw1 = 0, sw2 = 0;
    if (!verbose_ || !answer_status_word(a, &sw1, &sw2)) return;
    print_bytes(a.text.substr(0, a.text.size() - 4));
    std::string head = "    SW ";
    brix::hex_append(&head, &sw1, 1);
    head += ' ';
    brix::hex_append(&head, &sw2, 1);
    const std::string meaning = status_word_meaning(sw1, sw2);
    print_line(head + (meaning.empty() ? std::string() : ": " + meaning));
}

void ReplyPrinter::end(const std::string& line) {
    if (format_ == Format::kText) print_line(line);
    if (format_ != Format::kJson) return;
    bool ok = true;
    std::string json = "{\"script\":" + json_string(name_) + ",\"answers\":[";
    for (size_t k = 0; k < answers_.size(); ++k) {
        const Answer& a = answers_[k];
        ok = ok && a.sign == '+';
        if (k > 0) json += ',';
        json += std::string("{\"sign\":\"") + a.sign + "\",\"code\":" + std::to_string(a.code) +
                ",\"command\":" + std::to_string(a.number) + ",\"text\":" + json_string(a.text);
        // The response of an APDU: its data and, apart, the status word that ends it.
        if (a.sign == '+' && a.code == kApduCode && a.text.size() >= 4 && a.text.size() % 2 == 0 && is_hex(a.text)) {
            size_t data = a.text.size() - 4;
            json += ",\"data\":\"" + a.text.substr(0, data) + "\",\"sw\":\"" + a.text.substr(data) + "\"";
        }
        json += '}';
    }
    json += std::string("],\"ok\":") + (ok ? "true" : "false") + "}";
    // Every text in it is a JSON string, its controls escaped by JSON's rules.
    write_line(json);
    answers_.clear();
}

ReplyParser::Step ReplyParser::line(const std::string& line) {
    if (!begun_) {
        // "BEGIN <name>", or "BEGIN " for a script without a name.
        if (line.compare(0, 5, "BEGIN") != 0 || (line.size() > 5 && line[5] != ' ')) return kMalformed;
        begun_ = true;
        printer_.begin(line, line.size() > 6 ? line.substr(6) : "");
        return kMore;
    }
    if (line == "END" || line.compare(0, 4, "END ") == 0) {
        printer_.end(line);
        return kDone;
    }
    Answer a;
    if (!parse_answer(line, &a)) return kMalformed;
    has_error_ = has_error_ || a.sign == '-';
    uint8_t sw1 = 0, sw2 = 0;
    if (strict_sw_ && answer_status_word(a, &sw1, &sw2) && !status_word_success(sw1, sw2)) has_error_ = true;
    ends_session_ = ends_session_ || (a.sign == '+' && a.code == kEndCode);
    printer_.answer(line, a);
    return kMore;
}

}  // namespace plix
