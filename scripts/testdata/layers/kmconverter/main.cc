// The application never handles the media library's FFmpeg objects.
#include <libavformat/avformat.h>

#include "medialib/av.h"
