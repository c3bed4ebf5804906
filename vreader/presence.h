// Whether a reader's card can be reached now, for the programs that wait for cards
// (SCardGetStatusChange): a reader that a handle holds is asked about its connection,
// any other one is looked at (a connection of its own to the remote server, the
// serial device's node), at most once per kPresenceCacheMs.
#pragma once
#include <cstdint>

#include "vreader/reader_table.h"

namespace brix::vreader {

constexpr int64_t kPresenceCacheMs = 1500;
// A look at a remote reader gives up sooner than a connect: it runs inside the polls
// of programs that wait for cards.
constexpr int kProbeLimitMs = 3000;

// The presence of reader `number` and, when present, its card's answer-to-reset (empty:
// none known). A change is reported on stderr with its reason.
Presence reader_presence(LibraryState& lib, int number, CardAtr* atr);

// Whether the card of a connected reader is still there (the caller holds r.io).
bool connected_card_reachable(VirtualReader& r, ReaderKind kind);

}  // namespace brix::vreader
