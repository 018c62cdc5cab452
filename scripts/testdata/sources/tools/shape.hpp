// tools/shape.hpp
