/*
 * Selects the designed face, in which face_code turns failures into -1.
 */
#include "vreader/dialect.h"

namespace brix::vreader {

bool speaks_pcsc_lite() {
    return false;
}

}  // namespace brix::vreader
