/*
 * Decides whether the name a kind's walk read from an entry's header may stand for the entry.
 * library_text_of checks that the library's text is what the given form makes of the stored name.
 * judge_stored_name then returns either the stored name, or the library's name with a reason.
 * stored_name_refusal turns that reason into extraction's error.
 */
#include "readers/archive_stored_names.h"

#include <algorithm>

namespace tandrel {

namespace {

bool library_text_of(std::string_view stored, std::string_view library, LibraryNameForm form) {
  switch (form) {
    case LibraryNameForm::CutAtNul:
      // For example, the stored name "a\0b" matches the library text "a".
      return stored.substr(0, stored.find('\0')) == library;
    case LibraryNameForm::PrintableCutAtNul: {
      const std::string_view cut = stored.substr(0, stored.find('\0'));
      const bool printable = std::all_of(cut.begin(), cut.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
      });
      // A cut that is not printable ASCII always passes, because the library's code-page text
      // cannot be compared with it.
      return !printable || cut == library;
    }
    case LibraryNameForm::NulAsSpace:
      return stored.size() == library.size() &&
             std::equal(stored.begin(), stored.end(), library.begin(),
                        [](char s, char l) { return (s == '\0' ? ' ' : s) == l; });
    case LibraryNameForm::Whole:
      return stored == library;
    case LibraryNameForm::WholeOrSlash:
      // For example, the stored name "dir" matches both "dir" and "dir/".
      return stored == library || (library.size() == stored.size() + 1 && library.back() == '/' &&
                                   library.substr(0, stored.size()) == stored);
  }
  return false;
}

}  // namespace

StoredNameVerdict judge_stored_name(const std::optional<std::string>& library,
                                    StoredNameReading reading, LibraryNameForm form) {
  // When the library gave no text, any name the walk read counts as proven.
  if (!reading.name || (library && !library_text_of(*reading.name, *library, form))) {
    // A default reason keeps problem non-empty on this path, so proven() cannot report true for an
    // unread or disputed name.
    if (reading.unproven.empty()) reading.unproven = "the stored name could not be read";
    return StoredNameVerdict{library, std::move(reading.unproven)};
  }
  return StoredNameVerdict{std::move(reading.name), {}};
}

CoreError stored_name_refusal(std::string_view problem) {
  return core_error_other(std::string(NAMES_UNREADABLE) + std::string(problem));
}

}  // namespace tandrel
