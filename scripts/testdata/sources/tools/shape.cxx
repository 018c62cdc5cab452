// tools/shape.cxx
