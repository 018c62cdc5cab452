// Code in the namespace of a package below this one: refused, whatever the
// braces in its strings and comments.
#pragma once

namespace toolkit::font {

/* { */
inline const char* Brace() { return "}"; }

namespace opentype {
inline char Close() { return '}'; }
}  // namespace opentype

}  // namespace toolkit::font
