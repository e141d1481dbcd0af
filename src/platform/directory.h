// platform/directory.h: creating directories with the permissions the caller asks for.
// std::filesystem creates with the default mode and can only tighten it afterwards, which
// leaves a window in which other users may open the directory.
#pragma once
#include <filesystem>
#include "base/result.h"

namespace tandrel {

// Creates path with every missing parent, like create_directories: parents get the default
// mode, path itself is created with mode 0700 (owner only). An existing directory is fine
// and keeps its mode. Fails with CoreError::io and the os error text, e.g. "File exists
// (os error 17)" when path or a parent is a file.
Status create_private_directories(const std::filesystem::path& path);

}  // namespace tandrel
