// The engine loads the media library and sees only its C interface.
#include "medialib/convert.h"
#include "medialib/kmffmpeg.h"
