// archive/archive_7z_names.h: the entry names of a 7z archive, read from its header by our
// own walk. libarchive turns each UTF-16 name into text and, when a name holds a surrogate
// half that is not part of a pair, drops the name altogether; this reading keeps every
// name, with U+FFFD in place of each such half.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tandrel {

// The names of the archive's entries in the order of its header (the order libarchive
// visits them in), as UTF-8. nullopt when the header cannot be read here: damaged,
// encrypted, or packed by a method other than copy, LZMA or LZMA2.
std::optional<std::vector<std::string>> read_7z_names(File& file);

}  // namespace tandrel
