#pragma once

namespace toolkit::font::opentype {

class Font {};

}  // namespace toolkit::font::opentype
