// cardconfig.txt: reader names, serial and PLIX client settings and the start-up
// script of the serial devices, read with every line length and byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "vreader/card_config.h"

using namespace brix::vreader;

namespace {
void check_text(const char* text) {
    if (strnlen(text, kTextRoom) >= kTextRoom) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large tables: kept off the stack.
    static auto names = std::make_unique<ReaderNames>();
    static auto settings = std::make_unique<CardSettings>();
    *settings = CardSettings();
    cardconfig_parse(reinterpret_cast<const char*>(data), size, *names, *settings);
    if (names->size() > kMaxReaders || settings->script.size() > kMaxScriptLines) __builtin_trap();
    for (size_t i = 0; i < names->size(); ++i) check_text(names->name(i));
    for (size_t i = 0; i < settings->script.size(); ++i) check_text(settings->script.line(i));
    if (names->name(names->size()) || settings->script.line(settings->script.size())) __builtin_trap();
    for (const char* t : {settings->ca, settings->cert, settings->key, settings->password}) check_text(t);
    if (settings->protocol != kProtocolT0 && settings->protocol != kProtocolT1) __builtin_trap();
    return 0;
}
