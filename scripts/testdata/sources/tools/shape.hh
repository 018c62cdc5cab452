// tools/shape.hh
