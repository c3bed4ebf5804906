// The two ways serialprobe reports the ports it finds.
#pragma once
#include <cstdio>
#include <vector>

#include "tools/serialprobe/pnp_entities.h"

namespace serialprobe {

// Every port with its name, COM text, manufacturer and device identifier, then the
// count.
void list_ports(const std::vector<PnpEntity>& entities, FILE* out);

// The numbers of the ports whose name or manufacturer has word as one of its
// blank-separated words, run together; 2 when none has. Returns the number of
// matching ports.
int search_ports(const std::vector<PnpEntity>& entities, const char* word, FILE* out);

}  // namespace serialprobe
