// The temporary files and directories the process has made and not yet
// removed (a run's scratch directory, an output staged beside its target),
// so that a process told to end at once can still remove them: a run
// interrupted twice must leave nothing behind in the temp directory or
// beside an output.
#pragma once

#include <filesystem>

namespace hidcfu::platform::host {

void remember_temporary(const std::filesystem::path& path);
void forget_temporary(const std::filesystem::path& path);
// Removes every path remembered, directories with what they hold; for a
// process about to end. Never throws.
void remove_temporaries() noexcept;

} // namespace hidcfu::platform::host
