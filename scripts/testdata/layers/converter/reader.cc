// A header of the media library in angle brackets is still one of its
// internals.
#include <medialib/convert.h>
