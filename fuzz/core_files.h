// A configuration directory for the fuzz targets that need the server core: written
// once per process under a private temporary directory, read the way start-up reads
// it, with the core's console output kept out of the fuzzer's.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "core/server_state.h"

namespace brix_fuzz {

// The directory prefix, ending with a slash; created on first use.
const std::string& scratch_dir();

// Writes the files (name to content) into the scratch directory.
void write_files(const std::map<std::string, std::string>& files);

// Resets the core's tables and settings, reads config.txt and the identifier and
// policy files of the scratch directory, and with enumerate lists the readers of the
// fake PC/SC layer and gives each slot its channel.
// A fresh server state with the scratch folder's configuration read.
std::unique_ptr<brix::ServerState> load_core(bool enumerate);

// Sends stdout to /dev/null and back.
void stdout_off();
void stdout_on();

// Runs f with stdout sent to /dev/null.
template <typename F>
void quietly(F f) {
    stdout_off();
    f();
    stdout_on();
}

}  // namespace brix_fuzz
