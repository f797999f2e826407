// How the file stand-in reads a path the driver gives it: the driver writes
// Windows separators, the host's files take '/'. Everything that must find
// the files the driver finds (the session's own look at a "Path", for one)
// maps a path the same way.
#pragma once

#include <string>
#include <string_view>

namespace hidcfu::platform::paths {

// `path` with every '\' made '/'.
std::string host_path(std::string_view path);

} // namespace hidcfu::platform::paths
