// archive/archive_rar_volumes.h: how the RAR tools name the volumes of a set. A pure rule on
// names, so that the service can tell which files a RAR work reads without opening any.
#pragma once
#include <string>
#include <string_view>

namespace tandrel {

// The name the RAR tools give the volume after the one at path: name.part1.rar is followed
// by name.part2.rar (the number as wide as it was, or wider: part09 then part10), any other
// name by the old scheme, name.rar then name.r00, name.r01 ... name.r99, name.s00.
std::string next_rar_volume_name(std::string_view path);

}  // namespace tandrel
