// library/gallery_hosts.h: the host names of the gallery site the front end browses. The
// settings defaults and the sign-in seed row both name the default host, so it lives here
// once. Bare host names only: no scheme, no port, no path. Both are placeholder names under
// the top-level domain reserved for examples, so that nothing here names a real site; a
// database seeded by an earlier build keeps the host it stored.
#pragma once
#include <string_view>

namespace tandrel {

// The host the settings and the sign-in state start with.
inline constexpr std::string_view DEFAULT_GALLERY_HOST = "gallery.example";
// The one other host the gallery host setting accepts.
inline constexpr std::string_view ALTERNATE_GALLERY_HOST = "alt.gallery.example";

}  // namespace tandrel
