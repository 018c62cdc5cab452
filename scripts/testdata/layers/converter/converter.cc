// The engine loads the media library and sees only its C interface and the
// form of its partial files' names.
#include "medialib/convert.h"
#include "medialib/kmffmpeg.h"
#include "medialib/partial_name.h"
