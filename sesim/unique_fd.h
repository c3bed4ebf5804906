// sesim owns its descriptors with the project's one owning type.
#pragma once
#include "platform/net.h"

namespace sesim {
using UniqueFd = brix::UniqueFd;
}  // namespace sesim
