// library/gallery_hosts.h: the host names of the gallery site the front end browses. The
// settings defaults and the sign-in seed row both name the default host, so it lives here
// once. Bare host names only: no scheme, no port, no path.
#pragma once
#include <string_view>

namespace tandrel {

// The host the settings and the sign-in state start with.
inline constexpr std::string_view DEFAULT_GALLERY_HOST = "e-hentai.org";
// The one other host the gallery host setting accepts.
inline constexpr std::string_view ALTERNATE_GALLERY_HOST = "exhentai.org";

}  // namespace tandrel
