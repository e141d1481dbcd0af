// readers/archive_stored_names.h: the one rule by which extraction trusts an entry's name,
// the same for every kind. The libraries change stored names (libarchive cuts a tar or RAR
// name at a NUL and drops a name it cannot convert; libzip shows a NUL as a space), so each
// kind reads its entries' names itself, from the very header the library takes for the
// entry. This rule weighs that reading against the library's text:
//   - proven: the kind's walk read the header the library took, and the library's text is
//     what the library makes of the stored name (or the library gave no text at all, as
//     for a name it could not convert). The stored name is the entry's name everywhere.
//   - not proven: the walk did not run, ran out, lost its way, holds no header where the
//     library read one, or disagrees with the library's text. Extraction refuses the
//     entry, with "archive names cannot be read: " and the reason, when it reaches it;
//     there is no fall back to the library's name. Listing and reading keep the library's
//     name, since they write nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// Put before the reason an entry's stored name is not proven.
inline constexpr std::string_view NAMES_UNREADABLE = "archive names cannot be read: ";

// What a kind's walk read for one entry: the whole stored name (a NUL and all) from the
// header the library took, if it has one, and the reason to give when the name is not
// proven (none read, or one the library's text disagrees with), e.g. "tar headers at
// offset 1024 could not be lined up with the entry".
struct StoredNameReading {
  std::optional<std::string> name;
  std::string unproven;
};

// How a library turns a stored name into the text it gives.
enum class LibraryNameForm {
  CutAtNul,  // libarchive's tar and RAR names: the text before the first NUL
  // libunarr's RAR 4 names: the text before the first NUL, where that is printable ASCII;
  // other names it reads in its own code page, and only their place proves them.
  PrintableCutAtNul,
  NulAsSpace,    // libzip: each NUL a space
  Whole,         // libarchive's 7z names: the name itself
  WholeOrSlash,  // a 7z directory: the name itself, or with '/' put after it
};

struct StoredNameVerdict {
  // The name to give the entry: the stored one when proven; otherwise the library's
  // (nullopt when it gave none), for listing and reading only.
  std::optional<std::string> name;
  std::string problem;  // empty when proven; else why extraction must refuse the entry
  bool proven() const { return problem.empty(); }
};

// The rule above. library is the library's text for the entry (nullopt: it gave none).
StoredNameVerdict judge_stored_name(const std::optional<std::string>& library,
                                    StoredNameReading reading, LibraryNameForm form);

// Extraction's refusal of an entry whose verdict has a problem: NAMES_UNREADABLE + problem.
CoreError stored_name_refusal(std::string_view problem);

}  // namespace tandrel
