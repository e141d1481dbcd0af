// platform/thread_locale.h: a UTF-8 character set for the calling thread only. libarchive
// turns the UTF-16 names of 7z and RAR 4 archives into text of the current locale's
// character set, and the service never sets a locale (its "C" locale cannot hold a CJK
// name), so archive readers hold this scope while libarchive reads names. The process's
// locale and every other thread stay as they are.
#pragma once
#include <locale.h>

namespace tandrel {

class Utf8CharsetScope {
 public:
  // Switches this thread to the process's locale with a UTF-8 character set (LC_CTYPE of
  // C.UTF-8). Where the system has no such locale, nothing changes.
  Utf8CharsetScope();
  ~Utf8CharsetScope();
  Utf8CharsetScope(const Utf8CharsetScope&) = delete;
  Utf8CharsetScope& operator=(const Utf8CharsetScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

}  // namespace tandrel
