// The pass phrase of the client key, from a file that only its owner may read: never
// from the command line, where every user of the machine can see it.
#pragma once
#include "platform/pass_file.h"

namespace plix {

using brix::forget_pass;
using brix::kMaxPassBytes;
using brix::read_pass_file;

}  // namespace plix
