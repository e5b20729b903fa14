// Shared pieces of the job components that this build carries only as placeholders: directory
// helpers and a component that answers every job with an "errored" status.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/components/component.h"
#include "lib/base/error.h"

namespace zvk::components {

// strerror with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Creates `dir` and its parents, then sets mode 0700 on `dir` (an existing one is fine).
[[nodiscard]] Result<void> MkdirAll(const std::filesystem::path& dir);

// Removes `dir` and everything below it; a missing directory is fine.
[[nodiscard]] Result<void> RemoveAll(const std::filesystem::path& dir);

// A component named `name` that runs no job: `Execute` reports "errored" saying this build does
// not handle the job's type, `Signal` fails with `idle_error`, and `Cleanup` removes `temp_dir`
// when there is one.
std::shared_ptr<Component> NewPlaceholder(std::string name,
                                          std::optional<std::filesystem::path> temp_dir,
                                          std::string idle_error);

}  // namespace zvk::components
