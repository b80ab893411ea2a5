#pragma once

// Spool files left by an earlier run: a job file stays in the spool folder only until the
// spooler has it, so whatever is there when the engine starts is left over.

#include <cstddef>
#include <filesystem>

namespace tavrel::engine {

// Deletes everything directly in `dir` that is not a folder (files, links of every kind, FIFOs;
// nothing below a folder is looked at) and logs how many went, when any did. The count of the
// deletions that succeeded; 0 when the folder cannot be listed.
std::size_t remove_stale_spool_files(const std::filesystem::path& dir);

}  // namespace tavrel::engine
