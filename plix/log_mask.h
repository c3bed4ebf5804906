#pragma once
#include <string>

namespace brix {

// The line as it may be logged or shown: the data of APDUs that carry reference data
// (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER: PINs and PUKs) is masked.
std::string mask_secrets(const std::string& line);

}  // namespace brix
