// base/frame_util.cc
