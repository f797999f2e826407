/*
 * Keeps one process-wide list of absolute paths behind a mutex: a path enters when remembered and
 * leaves when forgotten, and the last call deletes whatever is still listed.
 */
#include "platform/host/temporary_paths.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace hidcfu::platform::host {

namespace {

struct Temporaries {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
};

Temporaries& temporaries() {
    // Never destroyed: a thread ending the process may still call in while
    // static objects go away.
    static auto* held = new Temporaries;
    return *held;
}

} // namespace

void remember_temporary(const std::filesystem::path& path) {
    auto& held = temporaries();
    std::lock_guard lock(held.mutex);
    held.paths.push_back(std::filesystem::absolute(path));
}

void forget_temporary(const std::filesystem::path& path) {
    auto& held = temporaries();
    // A relative path resolves against the current directory, which must therefore be the same as
    // when the path was remembered.
    const auto absolute = std::filesystem::absolute(path);
    std::lock_guard lock(held.mutex);
    held.paths.erase(std::remove(held.paths.begin(), held.paths.end(), absolute), held.paths.end());
}

void remove_temporaries() noexcept {
    auto& held = temporaries();
    std::lock_guard lock(held.mutex);
    for (const auto& path : held.paths) {
        // With an error code a failed removal does not throw, so the loop goes on to the next
        // path.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    held.paths.clear();
}

} // namespace hidcfu::platform::host
