// The virtual reader library: the pcsc-lite API over the readers of cardconfig.txt,
// plus its own start and stop.
#pragma once
#include <PCSC/winscard.h>

extern "C" {
// Reads cardconfig.txt and starts the library. Returns 0.
int initlib(void);
// Returns 0; open connections and ports stay as they are.
int closelib(void);
}
