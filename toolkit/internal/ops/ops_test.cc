/*
 * Tests the operation store and its walker through the op::Ops wrapper, whose Internal member is
 * the store, and through bytes written by hand. A table of cases records into three lists, walks
 * the first with a Reader, and compares each returned op's list, offset and code. The same reader
 * then walks the list again after Reset. Separate tests cover moving a reader mid-walk, path-data
 * spans, op keys, reference lifetimes across Reset, the field decoders, and the message and exit
 * status 2 of each fatal stop.
 */
#include "toolkit/internal/ops/ops.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/op/op.h"

namespace toolkit::internal::ops {
namespace {

// One returned op: which list holds it (by index into the case's lists), its
// offset there and its code.
struct Seen {
  // Index into the case's lists, or -1 when the op sits in a list outside them.
  int list;
  uint32_t pc;
  uint8_t code;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Renders each entry as {list,offset,code} so that a failed comparison prints both walks readably.
std::string Show(const std::vector<Seen>& v) {
  std::string s;
  for (const Seen& e : v) {
    s += "{" + std::to_string(e.list) + "," + std::to_string(e.pc) + "," + std::to_string(e.code) +
         "}";
  }
  return s;
}

// Decodes until the walk ends. For each op it checks that the bytes span exactly the op's fixed
// size, with path data exempt, and that the key's offset is where those bytes sit in the holding
// list. It breaks after 1001 ops, so a walk that never ends fails instead of hanging.
std::vector<Seen> Walk(Reader& r, const op::Ops* lists, int n) {
  std::vector<Seen> out;
  while (auto d = r.Decode()) {
    int idx = -1;
    for (int i = 0; i < n; i++) {
      if (d->Key.ops == &lists[i].Internal) idx = i;
    }
    // Path data is compared with itself because its length runs to the end of its range, not to
    // its Props size.
    EXPECT_EQ(d->Data.size(), d->Data[0] == OpPathData ? d->Data.size() : Props(d->Data[0]).Size);
    EXPECT_EQ(d->Key.pc, uint32_t(d->Data.data() - d->Key.ops->data.data()));
    out.push_back({idx, d->Key.pc, d->Data[0]});
    if (out.size() > 1000) break;
  }
  return out;
}

// Walks o until the walk is over.
void WalkToEnd(const op::Ops& o) {
  Reader r;
  r.Reset(&o.Internal);
  while (r.Decode()) {
  }
}

// Each helper writes one zero-filled op: color takes 5 bytes, the others 1. Wanted offsets are
// sums of these, plus 9 per macro header and 17 per call.
void Color(op::Ops& o) { Write(o.Internal, kTypeColorLen)[0] = OpColor; }
void Paint(op::Ops& o) { Write(o.Internal, 1)[0] = OpPaint; }
void PopClip(op::Ops& o) { Write(o.Internal, 1)[0] = OpPopClip; }
void Defer(op::Ops& o) { Write(o.Internal, 1)[0] = OpDefer; }

TEST(Reader, WalkTable) {
  struct Case {
    const char* name;
    // Records into lists[0] (walked) and lists[1..2] (called).
    std::function<void(op::Ops* lists)> build;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {"empty list", [](op::Ops*) {}, {}},
      {"ops in order",
       [](op::Ops* l) {
         Color(l[0]);
         Paint(l[0]);
       },
       {{0, 0, OpColor}, {0, 5, OpPaint}}},
      {"macro never called is skipped",
       [](op::Ops* l) {
         // Offsets: color 0-5, macro header 5-14, paint 14, pop clip 15. The walker jumps from the
         // header at 5 straight to its recorded end, 15.
         Color(l[0]);
         op::MacroOp m = op::Record(l[0]);
         Paint(l[0]);
         m.Stop();
         PopClip(l[0]);
       },
       {{0, 0, OpColor}, {0, 15, OpPopClip}}},
      {"recording never stopped hides the rest",
       [](op::Ops* l) {
         // The header is never filled, so its end stays zero and the walker jumps to the end of
         // the list right after the color.
         Color(l[0]);
         op::Record(l[0]);
         Paint(l[0]);
         PopClip(l[0]);
       },
       {{0, 0, OpColor}}},
      {"macro called where it was recorded",
       [](op::Ops* l) {
         // Header 0-9, color 9-14, calls at 14 and 31. Each call replays [9,14), so the color at 9
         // is returned twice while the recording itself is skipped.
         op::MacroOp m = op::Record(l[0]);
         Color(l[0]);
         op::CallOp c = m.Stop();
         c.Add(l[0]);
         c.Add(l[0]);
       },
       {{0, 9, OpColor}, {0, 9, OpColor}}},
      {"call into another list",
       [](op::Ops* l) {
         // l[1] holds paint 0, header 1-10, color 10. l[0] holds paint 0, call 1-18, pop clip 18.
         // Only the color inside the range is replayed.
         Paint(l[1]);  // outside the range
         op::MacroOp m = op::Record(l[1]);
         Color(l[1]);
         op::CallOp c = m.Stop();
         Paint(l[0]);
         c.Add(l[0]);
         PopClip(l[0]);
       },
       {{0, 0, OpPaint}, {1, 10, OpColor}, {0, 18, OpPopClip}}},
      {"nested recordings: inner skipped inside outer",
       [](op::Ops* l) {
         // l[1] holds outer header 0, color 9, inner header 14, paint 23, pop clip 24. Replaying
         // the outer range [9,25) jumps the inner header from 14 to 24; the inner call then
         // replays the paint at 23 alone.
         op::MacroOp outer = op::Record(l[1]);
         Color(l[1]);
         op::MacroOp inner = op::Record(l[1]);
         Paint(l[1]);
         op::CallOp ci = inner.Stop();
         PopClip(l[1]);
         op::CallOp co = outer.Stop();
         co.Add(l[0]);
         ci.Add(l[0]);
       },
       {{1, 9, OpColor}, {1, 24, OpPopClip}, {1, 23, OpPaint}}},
      {"zero call adds nothing",
       [](op::Ops* l) {
         // An empty CallOp writes no call op, so the paint stays at offset 0.
         op::CallOp().Add(l[0]);
         Paint(l[0]);
       },
       {{0, 0, OpPaint}}},
      {"deferred calls run after the list, in order met, nested ones later",
       [](op::Ops* l) {
         // l[1]: range X = pop clip, then a deferred call of Z.
         // l[2]: range Y = paint; range Z = color.
         op::MacroOp my = op::Record(l[2]);
         Paint(l[2]);
         op::CallOp y = my.Stop();
         op::MacroOp mz = op::Record(l[2]);
         Color(l[2]);
         op::CallOp z = mz.Stop();
         op::MacroOp mx = op::Record(l[1]);
         PopClip(l[1]);
         Defer(l[1]);
         z.Add(l[1]);
         op::CallOp x = mx.Stop();

         // l[0] holds defer 0, call x 1-18, color 18, defer 23, paint 24, call y 25-42, pop clip
         // 42. x is deferred, while y runs in place. After the list, x runs (pop clip at l[1] 9)
         // and defers z, which runs last (color at l[2] 19).
         Defer(l[0]);
         x.Add(l[0]);
         Color(l[0]);
         Defer(l[0]);
         Paint(l[0]);  // a returned op spends the flag: y runs in place
         y.Add(l[0]);
         PopClip(l[0]);
       },
       {{0, 18, OpColor},
        {0, 24, OpPaint},
        {2, 9, OpPaint},
        {0, 42, OpPopClip},
        {1, 9, OpPopClip},
        {2, 19, OpColor}}},
      {"the flag survives a macro jump",
       [](op::Ops* l) {
         op::MacroOp m = op::Record(l[1]);
         Paint(l[1]);
         op::CallOp c = m.Stop();
         // The layout is defer 0, empty macro 1-10, call 10-27. Decode skips the macro without
         // returning, so the defer flag is still set and the call is deferred; the color at 27
         // comes first.
         Defer(l[0]);
         op::Record(l[0]).Stop();
         c.Add(l[0]);
         Color(l[0]);
       },
       {{0, 27, OpColor}, {1, 9, OpPaint}}},
      {"a range deferred again by a later deferred call runs again",
       [](op::Ops* l) {
         // l[2]: range B = color; l[1]: range A = a deferred call of B.
         op::MacroOp mb = op::Record(l[2]);
         Color(l[2]);
         op::CallOp b = mb.Stop();
         op::MacroOp ma = op::Record(l[1]);
         Defer(l[1]);
         b.Add(l[1]);
         op::CallOp a = ma.Stop();
         // b is deferred, then a. When a runs, it defers b again with a as parent. a's range is in
         // another list, so no self-deferral is found and b's color is returned twice.
         Defer(l[0]);
         b.Add(l[0]);
         Defer(l[0]);
         a.Add(l[0]);
       },
       {{2, 9, OpColor}, {2, 9, OpColor}}},
      {"defer at the very end applies to the first deferred call",
       [](op::Ops* l) {
         op::MacroOp m = op::Record(l[1]);
         Paint(l[1]);
         op::CallOp c = m.Stop();
         Defer(l[0]);
         c.Add(l[0]);
         // This defer is still set when the walk turns to the deferred list. That list's first
         // call is therefore deferred again behind itself with parent 0, and its copy runs, so the
         // paint comes once.
         Defer(l[0]);
       },
       {{1, 9, OpPaint}}},
  };
  // Each case gets fresh lists. Its walk is checked, then checked to stay over, then repeated by
  // the same reader after Reset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op::Ops lists[3];
    c.build(lists);
    Reader r;
    r.Reset(&lists[0].Internal);
    std::vector<Seen> got = Walk(r, lists, 3);
    EXPECT_EQ(got, c.want) << Show(got) << " want " << Show(c.want);
    // The walk stays over.
    EXPECT_FALSE(r.Decode().has_value());
    // And a second walk with the same reader repeats the first.
    r.Reset(&lists[0].Internal);
    EXPECT_EQ(Walk(r, lists, 3), got);
  }
}

// A reader moved in the middle of the deferred calls goes on where it was.
TEST(Reader, MovesMidWalk) {
  // a holds a defer and a call into b. By the first op the reader is replaying b from its own
  // deferred list, so its call frame points into the reader itself, and the move must retarget it.
  op::Ops a, b;
  op::MacroOp m = op::Record(b);
  Color(b);
  Paint(b);
  op::CallOp c = m.Stop();
  Defer(a);
  c.Add(a);
  Reader r;
  r.Reset(&a.Internal);
  auto first = r.Decode();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data[0], OpColor);
  Reader moved = std::move(r);
  auto second = moved.Decode();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data[0], OpPaint);
  EXPECT_FALSE(moved.Decode());
  EXPECT_FALSE(r.Decode());  // NOLINT: the moved-from reader is an ended walk
}

TEST(Reader, NullListIsEmpty) {
  Reader r;
  // A default reader has no list, so Decode returns nothing.
  EXPECT_FALSE(r.Decode().has_value());
  r.Reset(nullptr);
  EXPECT_FALSE(r.Decode().has_value());
}

// A path-data op reached through a call spans its records up to the end of
// the called range.
TEST(Reader, PathDataRunsToEndOfCall) {
  // paths holds header 0-9, the path-data code at 9, then two records of kPathRecordLen bytes,
  // then a paint after the range. Through the call the op stops at the range's end: 1 + 2 *
  // kPathRecordLen bytes, with the paint left out.
  op::Ops paths, frame;
  op::MacroOp m = op::Record(paths);
  BeginMulti(paths.Internal);
  WriteMulti(paths.Internal, 1)[0] = OpPathData;
  std::span<uint8_t> recs = WriteMulti(paths.Internal, 2 * kPathRecordLen);
  recs[0] = 7;
  EndMulti(paths.Internal);
  op::CallOp c = m.Stop();
  Paint(paths);  // after the range: must not be part of the path data
  c.Add(frame);
  Color(frame);

  Reader r;
  r.Reset(&frame.Internal);
  auto d = r.Decode();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data[0], OpPathData);
  EXPECT_EQ(d->Data.size(), 1u + 2 * kPathRecordLen);
  EXPECT_EQ(d->Data[1], 7);
  EXPECT_EQ(d->Key.ops, &paths.Internal);
  d = r.Decode();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data[0], OpColor);
  EXPECT_FALSE(r.Decode());

  // A walk started at the path data itself (outside any call) takes the rest
  // of the list instead of reading an empty call stack.
  r.ResetAt(&paths.Internal, PC{9, 0});
  // With no call frame the span runs to the list's end, so it includes the trailing paint byte.
  d = r.Decode();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data.size(), paths.Internal.data.size() - 9);
}

TEST(Reader, KeysAndReferences) {
  op::Ops shared, frame;
  op::MacroOp m = op::Record(shared);
  // The input op sits at offset 9 after the macro header, with one inline image-handle reference.
  std::span<uint8_t> in = Write1(shared.Internal, 1, Ref::Value(ImageHandle{42}));
  in[0] = OpInput;
  op::CallOp c = m.Stop();
  c.Add(frame);
  c.Add(frame);

  Reader r;
  r.Reset(&frame.Internal);
  auto a = r.Decode();
  auto b = r.Decode();
  ASSERT_TRUE(a && b);
  // One op reached through two calls has one key.
  EXPECT_EQ(a->Key, b->Key);
  EXPECT_EQ(KeyHash{}(a->Key), KeyHash{}(b->Key));
  ASSERT_EQ(a->Refs.size(), 1u);
  ASSERT_NE(a->Refs[0].Get<ImageHandle>(), nullptr);
  EXPECT_EQ(a->Refs[0].Get<ImageHandle>()->ID, 42u);
  // A Ref answers only for the type it holds, so asking for a list pointer gives nullptr.
  EXPECT_EQ(a->Refs[0].Get<const Ops*>(), nullptr);

  // After a reset the same bytes at the same offset have another key.
  Key before = a->Key;
  // Both lists are reset and the same bytes are re-recorded. Address and offset match, but Reset
  // raised the version, so the key differs.
  shared.Reset();
  m = op::Record(shared);
  Write1(shared.Internal, 1, Ref::Value(ImageHandle{42}))[0] = OpInput;
  c = m.Stop();
  frame.Reset();
  c.Add(frame);
  r.Reset(&frame.Internal);
  auto after = r.Decode();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Key.pc, before.pc);
  EXPECT_EQ(after->Key.ops, before.ops);
  EXPECT_NE(after->Key.version, before.version);
}

TEST(Ops, ResetKeepsStorageAndDropsReferences) {
  op::Ops o;
  auto img = std::make_shared<const image::RGBA>();
  // refs[0] holds the image, refs[1] its handle, and refs[2] the string pointer. The use count of
  // 2 includes the list's reference.
  Write2(o.Internal, kTypeImageLen, Ref::Shared(img), Ref::Value(NewImageHandle()))[0] = OpImage;
  const std::string* stored = nullptr;
  Write1String(o.Internal, 1, "label")[0] = OpSemanticLabel;
  stored = *o.Internal.refs[2].Get<const std::string*>();
  EXPECT_EQ(*stored, "label");
  EXPECT_EQ(img.use_count(), 2);
  size_t cap = o.Internal.data.capacity();
  uint32_t v = o.Internal.version;
  // Reset drops the references, taking the count back to 1, and empties data without shrinking its
  // capacity.
  o.Reset();
  EXPECT_EQ(img.use_count(), 1);
  EXPECT_TRUE(o.Internal.data.empty());
  EXPECT_TRUE(o.Internal.refs.empty());
  EXPECT_EQ(o.Internal.data.capacity(), cap);
  EXPECT_EQ(o.Internal.version, v + 1);
  // The string slot is reused in place.
  Write1String(o.Internal, 1, "other")[0] = OpSemanticLabel;
  EXPECT_EQ(*o.Internal.refs[0].Get<const std::string*>(), stored);
  EXPECT_EQ(*stored, "other");
}

TEST(Ops, ImageHandlesAreUnique) {
  ImageHandle a = NewImageHandle(), b = NewImageHandle();
  EXPECT_NE(a, b);
  EXPECT_NE(a.ID, 0u);
}

TEST(Decoders, RoundTrip) {
  // Bounds -3,4 to 10,20 are written as little-endian words, followed by outline byte 1 and shape
  // byte 2, which is ShapeRect.
  uint8_t clip[kTypeClipLen] = {OpClip};
  WriteU32(&clip[1], uint32_t(-3));
  WriteU32(&clip[5], 4);
  WriteU32(&clip[9], 10);
  WriteU32(&clip[13], 20);
  clip[17] = 1;
  clip[18] = 2;
  EXPECT_EQ(DecodeClip(clip), (ClipOp{image::Rect(-3, 4, 10, 20), true, ShapeRect}));

  // Byte 1 is the push flag; the six floats follow from byte 2.
  uint8_t tr[kTypeTransformLen] = {OpTransform, 1};
  float e[6] = {2, 0.5f, 3, -1, 4, -2};
  for (int i = 0; i < 6; i++) WriteF32(&tr[2 + 4 * i], e[i]);
  auto [t, push] = DecodeTransform(tr);
  EXPECT_TRUE(push);
  EXPECT_EQ(t, f32::NewAffine2D(2, 0.5f, 3, -1, 4, -2));

  uint8_t save[5] = {OpSave};
  WriteU32(&save[1], 77);
  EXPECT_EQ(DecodeSave(save), 77u);
  // Save and load share one layout and differ only in the code byte.
  save[0] = OpLoad;
  EXPECT_EQ(DecodeLoad(save), 77u);
  uint8_t opa[5] = {OpPushOpacity};
  WriteF32(&opa[1], 0.25f);
  EXPECT_EQ(DecodeOpacity(opa), 0.25f);

  scene::Command cmd = scene::Cubic({1, 2}, {3, 4}, {5, 6}, {7, 8});
  uint8_t buf[36];
  EncodeCommand(buf, cmd);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(ReadF32(&buf[28]), 7.0f);
  EXPECT_EQ(DecodeCommand(buf), cmd);
}

// Each case runs in a child process that must exit with status 2 and print a message matching the
// given pattern.
TEST(OpsDeathTest, StopMessages) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"walker meets a byte that is no op code",
       [] {
         op::Ops o;
         // Byte 17 has no Props entry, so its size is 0 and checkOp stops.
         Write(o.Internal, 1)[0] = 17;
         Reader r;
         r.Reset(&o.Internal);
         (void)r.Decode();
       },
       "invalid op code 17 at offset 0"},
      {"truncated op",
       [] {
         op::Ops o;
         // A color needs 5 bytes but only 3 are present.
         Write(o.Internal, 3)[0] = OpColor;
         Reader r;
         r.Reset(&o.Internal);
         (void)r.Decode();
       },
       "runs past the end of its list"},
      {"call range outside the called list",
       [] {
         op::Ops a, b;
         Paint(a);
         AddCall(b.Internal, &a.Internal, PC{0, 0}, PC{50, 0});
         Reader r;
         r.Reset(&b.Internal);
         (void)r.Decode();
       },
       "invalid op: call at offset 0 replays bytes 0-50 of a list of 1 bytes"},
      {"call reference is not a list",
       [] {
         op::Ops o;
         Write1(o.Internal, kTypeCallLen, Ref::Value(ImageHandle{1}))[0] = OpCall;
         Reader r;
         r.Reset(&o.Internal);
         (void)r.Decode();
       },
       "call op reference is not an operation list"},
      {"macro header pointing backwards",
       [] {
         op::Ops o;
         Paint(o);
         // Paint at 0, then a header at 1 whose end offset of 1 lies before the header's own end
         // at 10. The first Decode returns the paint; the second meets the header.
         std::span<uint8_t> h = Write(o.Internal, kTypeMacroLen);
         h[0] = OpMacro;
         WriteU32(&h[1], 1);
         Reader r;
         r.Reset(&o.Internal);
         (void)r.Decode();
         (void)r.Decode();
       },
       "macro at offset 1 ends outside its list"},
      {"a range that calls itself (replayed after its list was re-recorded)",
       [] {
         op::Ops o;
         // A call of bytes [0, 17) of o at offset 0: itself.
         AddCall(o.Internal, &o.Internal, PC{0, 0}, PC{17, 1});
         Reader r;
         r.Reset(&o.Internal);
         (void)r.Decode();
       },
       "calls nested deeper than 10000"},
      {"a range that defers a call of itself",
       [] {
         op::Ops a, b;
         // b: paint, then a deferred call of b's bytes [0, 19): itself.
         Paint(b);
         Defer(b);
         AddCall(b.Internal, &b.Internal, PC{0, 0}, PC{19, 1});
         // The walk enters b in place and defers b's call at offset 2 with parent 0. When that
         // deferred call runs, it defers the same range again with itself as parent, and the
         // ancestor check stops.
         AddCall(a.Internal, &b.Internal, PC{0, 0}, PC{19, 1});
         WalkToEnd(a);
       },
       "invalid op: deferred call at offset 2 defers itself"},
      {"two ranges that defer each other",
       [] {
         op::Ops a, b;
         // b: range X = [0, 18) defers Y = [18, 36), which defers X. The
         // first X is called in place, so the second deferral of Y stops.
         Defer(b);
         AddCall(b.Internal, &b.Internal, PC{18, 1}, PC{36, 2});
         Defer(b);
         AddCall(b.Internal, &b.Internal, PC{0, 0}, PC{18, 1});
         // Deferred call 1 is Y. Running Y defers X as call 2. Running X defers Y again, and its
         // ancestors X then Y include an equal range.
         AddCall(a.Internal, &b.Internal, PC{0, 0}, PC{18, 1});
         WalkToEnd(a);
       },
       "invalid op: deferred call at offset 1 defers itself"},
      {"deferred calls nested past the call depth limit",
       [] {
         op::Ops a, b;
         // b: ranges R0 .. R10000 of 18 bytes; each defers the next.
         constexpr uint32_t kN = 10001;
         // Range i is bytes [18i, 18i+18): one defer byte and a call of range i+1. Each deferral
         // has the previous one as parent, so the ancestor walk reaches the limit of 10000.
         for (uint32_t i = 0; i < kN; i++) {
           Defer(b);
           AddCall(b.Internal, &b.Internal, PC{18 * (i + 1), i + 1}, PC{18 * (i + 2), i + 2});
         }
         Paint(b);
         AddCall(a.Internal, &b.Internal, PC{0, 0}, PC{18, 1});
         WalkToEnd(a);
       },
       "invalid op: deferred calls nested deeper than 10000"},
      {"single op in multi-op mode",
       [] {
         op::Ops o;
         BeginMulti(o.Internal);
         // Paint goes through Write, which refuses to write in multi-op mode.
         Paint(o);
       },
       "cannot mix multi ops with single ones"},
      {"multi mode entered twice",
       [] {
         op::Ops o;
         BeginMulti(o.Internal);
         BeginMulti(o.Internal);
       },
       "cannot interleave multi ops"},
      {"multi write outside multi mode",
       [] {
         op::Ops o;
         WriteMulti(o.Internal, 1);
       },
       "cannot use multi ops in single ops"},
      {"multi mode ended outside it",
       [] {
         op::Ops o;
         EndMulti(o.Internal);
       },
       "cannot end non multi ops"},
      {"decoder given another code",
       [] {
         uint8_t b[kTypeClipLen] = {OpPaint};
         DecodeClip(b);
       },
       "invalid op"},
      {"decoder given too few bytes",
       [] {
         uint8_t b[3] = {OpTransform};
         DecodeTransform(b);
       },
       "invalid op"},
      {"command decoder given another tag",
       [] {
         scene::DecodeQuad(scene::Line({0, 0}, {1, 1}));
       },
       "invalid command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(2), c.message);
  }
}

TEST(Ops, ListsMadeAtOneAddressNeverShareKeys) {
  // A list freed and another made in its place (same address, same version)
  // must not look like the old one to a cache keyed by op identity.
  alignas(op::Ops) unsigned char slot[sizeof(op::Ops)];
  Key keys[2];
  for (Key& k : keys) {
    // Each list constructed in the same storage gets the same address and version 0 but a new
    // serial, which alone separates the two keys.
    auto* o = new (slot) op::Ops();
    Write(o->Internal, kTypeColorLen)[0] = OpColor;
    Reader r;
    r.Reset(&o->Internal);
    auto d = r.Decode();
    ASSERT_TRUE(d);
    k = d->Key;
    o->~Ops();
  }
  EXPECT_EQ(keys[0].ops, keys[1].ops);
  EXPECT_EQ(keys[0].version, keys[1].version);
  EXPECT_NE(keys[0], keys[1]);
}

TEST(Ops, CallKeepsItsOwnerAliveUntilReset) {
  auto owner = std::make_shared<op::Ops>();
  op::MacroOp m = op::Record(*owner);
  Write(owner->Internal, kTypeColorLen)[0] = OpColor;
  op::CallOp c = m.Stop().WithOwner(owner);
  std::weak_ptr<op::Ops> watch = owner;

  op::Ops frame;
  c.Add(frame);
  c = op::CallOp();
  owner.reset();  // the cache lets go; the frame still replays the recording
  ASSERT_FALSE(watch.expired());
  Reader r;
  r.Reset(&frame.Internal);
  auto d = r.Decode();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Data[0], OpColor);
  // Reset clears the frame's references, releasing the last holder of the owner.
  frame.Reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace toolkit::internal::ops
