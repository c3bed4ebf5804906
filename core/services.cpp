#include "core/server.h"

namespace brix {

// The services fill their hooks here as they are built.
void install_service_hooks() {}

}  // namespace brix
