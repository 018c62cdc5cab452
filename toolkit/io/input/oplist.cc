/*
 * Decodes every operation of an op list through a reader and hands the ones the router acts on to
 * a callback, one reused InputOp record at a time. The first data byte picks the case, and
 * payloads come from the following bytes or from the op's first reference. Handler tags and
 * semantic strings both come from that reference; a missing or zero tag stops the process. The
 * record is never cleared between operations, so any field the current case does not set keeps its
 * value from an earlier operation.
 */
#include "toolkit/io/input/oplist.h"

#include "base/error.h"

namespace toolkit::io::input {

namespace iops = ::toolkit::internal::ops;

namespace {

// The handler tag in reference 0 of an input or hint op.
event::Tag tagRef(const iops::DecodedOp& d) {
  // Reference 0 must hold a Tag; a different type or an empty reference list is treated the same
  // as a nil tag.
  const event::Tag* t = d.Refs.empty() ? nullptr : d.Refs[0].Get<event::Tag>();
  if (!t || !*t) base::Fatal("internal error: nil tag");
  return *t;
}

std::string_view stringRef(const iops::DecodedOp& d) {
  const std::string* const* s = d.Refs.empty() ? nullptr : d.Refs[0].Get<const std::string*>();
  // An absent reference or a null string pointer gives an empty view rather than an error.
  return s && *s ? std::string_view(**s) : std::string_view();
}

}  // namespace

void forEachInputOp(iops::Reader& reader, const op::Ops& ops,
                    const std::function<void(const InputOp&)>& f) {
  // The reader is reset first so that the walk always starts at the beginning of ops.
  reader.Reset(&ops.Internal);
  InputOp o;
  while (auto d = reader.Decode()) {
    o.code = InputOp::kTransform;
    // The first byte names the operation; for hint, cursor, semantic class and flags, and action
    // ops, the byte at offset 1 is copied unchanged into o.byte.
    switch (d->Data[0]) {
      case iops::OpTransform: {
        auto [t, push] = iops::DecodeTransform(d->Data);
        o.code = InputOp::kTransform;
        o.transform = t;
        o.push = push;
        break;
      }
      case iops::OpPopTransform:
        o.code = InputOp::kPopTransform;
        break;
      case iops::OpPass:
        o.code = InputOp::kPass;
        break;
      case iops::OpPopPass:
        o.code = InputOp::kPopPass;
        break;
      case iops::OpInput:
        o.code = InputOp::kInput;
        o.tag = tagRef(*d);
        break;
      case iops::OpKeyInputHint:
        o.code = InputOp::kKeyInputHint;
        o.tag = tagRef(*d);
        o.byte = d->Data[1];
        break;
      case iops::OpSave:
        o.code = InputOp::kSave;
        o.slot = iops::DecodeSave(d->Data);
        break;
      case iops::OpLoad:
        o.code = InputOp::kLoad;
        o.slot = iops::DecodeLoad(d->Data);
        break;
      case iops::OpClip: {
        iops::ClipOp c = iops::DecodeClip(d->Data);
        o.code = InputOp::kClip;
        o.bounds = c.Bounds;
        // Any clip shape other than the ellipse is recorded as a rectangle.
        o.ellipse = c.Shape == iops::ShapeEllipse;
        break;
      }
      case iops::OpPopClip:
        o.code = InputOp::kPopClip;
        break;
      case iops::OpCursor:
        o.code = InputOp::kCursor;
        o.byte = d->Data[1];
        break;
      case iops::OpSemanticLabel:
      case iops::OpSemanticDesc:
        // The label and description ops share one decoding and differ only in the code they
        // report.
        o.code =
            d->Data[0] == iops::OpSemanticLabel ? InputOp::kSemanticLabel : InputOp::kSemanticDesc;
        o.text = stringRef(*d);
        break;
      case iops::OpSemanticClass:
      case iops::OpSemanticSelected:
      case iops::OpSemanticEnabled:
        o.code = d->Data[0] == iops::OpSemanticClass      ? InputOp::kSemanticClass
                 : d->Data[0] == iops::OpSemanticSelected ? InputOp::kSemanticSelected
                                                          : InputOp::kSemanticEnabled;
        o.byte = d->Data[1];
        break;
      case iops::OpActionInput:
        o.code = InputOp::kAction;
        o.byte = d->Data[1];
        break;
      // Operations the router does not act on skip the callback entirely.
      default:
        continue;
    }
    f(o);
  }
}

}  // namespace toolkit::io::input
