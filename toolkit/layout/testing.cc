/*
 * Test helpers. Walk decodes an operation list into one record per op, carrying the transform in
 * force and the decoded clip, colour, label or byte; OfCode, OffsetOf and Has search those
 * records. Probe is a widget that records the constraints it saw and labels its output. Frame
 * builds each frame's context from its own ops, router and settings.
 */
#include "toolkit/layout/testing.h"

#include <gtest/gtest.h>

#include "toolkit/internal/ops/ops.h"
#include "toolkit/io/semantic/semantic.h"

namespace toolkit::layout::testing {

namespace iops = ::toolkit::internal::ops;

// A transform that pushes saves the current one before multiplying; a pop restores the last saved
// one, and an unmatched pop is ignored. Each record gets the transform in force after its own op.
std::vector<WalkedOp> Walk(const op::Ops& o) {
  std::vector<WalkedOp> out;
  iops::Reader r;
  r.Reset(&o.Internal);
  f32::Affine2D t;
  std::vector<f32::Affine2D> stack;
  while (auto d = r.Decode()) {
    WalkedOp w;
    w.Code = d->Data[0];
    switch (w.Code) {
      case iops::OpTransform: {
        auto [m, push] = iops::DecodeTransform(d->Data);
        if (push) stack.push_back(t);
        t = t.Mul(m);
        break;
      }
      case iops::OpPopTransform:
        if (!stack.empty()) {
          t = stack.back();
          stack.pop_back();
        }
        break;
      case iops::OpClip:
        w.Clip = iops::DecodeClip(d->Data).Bounds;
        break;
      case iops::OpColor:
        w.Color = {d->Data[1], d->Data[2], d->Data[3], d->Data[4]};
        break;
      case iops::OpSemanticLabel:
        if (!d->Refs.empty()) {
          if (auto s = d->Refs[0].Get<const std::string*>()) w.Label = **s;
        }
        break;
      case iops::OpActionInput:
      case iops::OpSemanticClass:
      case iops::OpSemanticEnabled:
      case iops::OpCursor:
        w.Byte = d->Data[1];
        break;
      default:
        break;
    }
    w.Transform = t;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<WalkedOp> OfCode(const std::vector<WalkedOp>& walk, uint8_t code) {
  std::vector<WalkedOp> out;
  for (const WalkedOp& w : walk) {
    if (w.Code == code) out.push_back(w);
  }
  return out;
}

// The widget keeps this probe's address, so the probe must stay in place and outlive its use. Its
// answer is Size clamped to the constraints it was given.
Widget Probe::W() {
  return [this](layout::Context gtx) {
    Seen = gtx.Constraints;
    Calls++;
    io::semantic::LabelOp{Name}.Add(*gtx.Ops);
    return Dimensions{gtx.Constraints.Constrain(Size), Baseline};
  };
}

// The last op with the label wins; a missing label adds a non-fatal test failure and yields the
// zero point.
image::Point OffsetOf(const std::vector<WalkedOp>& walk, const std::string& name) {
  const WalkedOp* found = nullptr;
  for (const WalkedOp& w : walk) {
    if (w.Code == iops::OpSemanticLabel && w.Label == name) found = &w;
  }
  if (found == nullptr) {
    ADD_FAILURE() << "no op labelled " << name;
    return {};
  }
  return found->Offset();
}

bool Has(const std::vector<WalkedOp>& walk, const std::string& name) {
  for (const WalkedOp& w : walk) {
    if (w.Code == iops::OpSemanticLabel && w.Label == name) return true;
  }
  return false;
}

void Frame::Pointer(io::pointer::Kind k, float x, float y) {
  io::pointer::Event e;
  e.Kind = k;
  e.Position = {x, y};
  // The primary button is down for every kind except a release.
  e.Buttons = k == io::pointer::Release ? io::pointer::Buttons{} : io::pointer::ButtonPrimary;
  Router.Queue(e);
}

layout::Context Frame::Context(Constraints cs) {
  // Each call empties Ops, so a walk made after a layout sees only that layout's operations.
  Ops.Reset();
  layout::Context c;
  c.Constraints = cs;
  c.Metric = Metric;
  c.Now = Now;
  c.Locale = Locale;
  c.Source = Router.Source();
  c.Ops = &Ops;
  return c;
}

}  // namespace toolkit::layout::testing
