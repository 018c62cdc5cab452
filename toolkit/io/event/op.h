// The input operation that makes a tag a handler of the current clip area.
#pragma once

#include "toolkit/io/event/tag.h"
#include "toolkit/op/op.h"

namespace toolkit::io::event {

// Records tag as a handler of the current clip area: hit area, focus order
// entry, cursor and action scope. A nil tag stops the process when the router
// reads the list.
void Op(op::Ops& ops, Tag tag);

}  // namespace toolkit::io::event
