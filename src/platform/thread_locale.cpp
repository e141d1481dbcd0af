#include "platform/thread_locale.h"

namespace tandrel {

namespace {

// Made once and never freed: an immutable locale object that any thread may use.
locale_t utf8_charset_locale() {
  static const locale_t made = [] {
    const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
    if (base == nullptr) return locale_t{nullptr};
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (utf8 == nullptr) ::freelocale(base);
    return utf8;
  }();
  return made;
}

}  // namespace

Utf8CharsetScope::Utf8CharsetScope() {
  const locale_t utf8 = utf8_charset_locale();
  if (utf8 != nullptr) previous_ = ::uselocale(utf8);
}

Utf8CharsetScope::~Utf8CharsetScope() {
  if (previous_ != nullptr) ::uselocale(previous_);
}

}  // namespace tandrel
