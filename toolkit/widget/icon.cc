/*
 * Accepts data only when its IconVG metadata decodes, then keeps a full copy of it.
 */
#include "toolkit/widget/icon.h"

#include "toolkit/widget/iconvg.h"

namespace toolkit::widget {

base::Result<Icon> NewIcon(std::span<const uint8_t> data) {
  auto meta = DecodeIconVGMetadata(data);
  if (!meta.ok()) return meta.error();
  Icon ic;
  ic.src_.assign(data.begin(), data.end());
  return ic;
}

}  // namespace toolkit::widget
