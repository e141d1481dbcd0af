// readers/archive_7z_names.h: the entry names of a 7z archive, read from its header by our
// own walk. libarchive turns each UTF-16 name into text and, when a name holds a surrogate
// half that is not part of a pair, drops the name altogether; this reading keeps every
// name, with U+FFFD in place of each such half. The header is read as libarchive reads it:
// the signature found past a self-extracting stub, every field consumed as libarchive
// consumes it (the names of the first files when the names field holds more), the size the
// start header gives the next header only bounding it, one level of packing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"
#include "readers/archive_byte_cursor.h"

namespace tandrel {

// The largest header, plain or unpacked, read here.
inline constexpr std::uint64_t SEVEN_ZIP_MAX_HEADER_BYTES = 64 * 1024 * 1024;

// The names of the archive's entries in the order of its header (the order libarchive gives
// them in), as UTF-8. Fails with the reason they cannot be read here, e.g. "7z header is
// packed by a method not read here" (only copy, LZMA and LZMA2 are) or "7z header exceeds
// 67108864 bytes".
Result<std::vector<std::string>> read_7z_names(File& file);

// Whether the start header is sound: its CRC matches and the next header it points to
// starts inside the file. libarchive checks neither (a start header naming no next header reads as
// an empty archive). Fails with "7z start header is damaged" or "7z next header lies outside
// the file"; where no signature is found here, libarchive's reading stands.
Status check_7z_start_header(File& file);

// The names in a header in memory; header starts just after its kHeader id, budget is the
// size the header may take (what the start header or the packing says), and header_offset
// is where the header lies after the start header (packed streams must end before it).
// Every loop stops at the first failed read, so a crafted header costs at most a step per
// byte of it.
Result<std::vector<std::string>> read_7z_header_names(ByteCursor& header, std::uint64_t budget,
                                                      std::uint64_t header_offset);

}  // namespace tandrel
