/*
 * Checks the paint writers by golden bytes and by the references they add. Fill writes colour then
 * paint, and FillShape wraps that in a clip push and pop. RGBA images are shared with fresh
 * handles and held until the list is reset. Other images are copied to the origin, premultiplied.
 * Empty sources write nothing, and single paint ops fail while a path is recorded.
 */
#include "toolkit/op/paint/paint.h"

#include <vector>

#include <gtest/gtest.h>

namespace toolkit::op::paint {
namespace {

namespace ops = internal::ops;

TEST(Paint, FillGoldenBytes) {
  Ops o;
  Fill(o, {255, 0, 0, 128});
  EXPECT_EQ(o.Internal.data, (std::vector<uint8_t>{209, 255, 0, 0, 128, 208}));
  EXPECT_TRUE(o.Internal.refs.empty());
}

TEST(Paint, FillShapePushesFillsPops) {
  Ops o;
  FillShape(o, {1, 2, 3, 4}, clip::Rect(image::Rect(0, 0, 5, 6)).Op());
  const auto& d = o.Internal.data;
  // The clip op is 19 bytes, the colour 5, the paint 1 and the clip pop 1: 26 in all.
  ASSERT_EQ(d.size(), 19u + 5 + 1 + 1);
  EXPECT_EQ(d[0], ops::OpClip);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 19, d.end()),
            (std::vector<uint8_t>{209, 1, 2, 3, 4, 208, 219}));
  // A clip id of 0 shows that FillShape popped its own push.
  EXPECT_EQ(o.Internal.stacks[ops::ClipStack].currentID, 0u);
}

TEST(ImageOp, UniformWritesAColour) {
  Ops o;
  NewImageOp(image::Uniform({0, 255, 0, 255})).Add(o);
  EXPECT_EQ(o.Internal.data, (std::vector<uint8_t>{209, 0, 255, 0, 255}));
  EXPECT_TRUE(o.Internal.refs.empty());
}

TEST(ImageOp, RGBAIsSharedWithAFreshHandle) {
  auto img = image::NewRGBA(image::Rect(0, 0, 3, 2));
  ImageOp a = NewImageOp(img), b = NewImageOp(img);
  EXPECT_EQ(a.Src().get(), img.get());
  // Two calls on the same image share its pixels but get distinct handles, so each gets its own
  // cached texture.
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_EQ(a.Size(), image::Pt(3, 2));

  // The same op in many frames keeps its handle; the list holds the image
  // until its reset.
  Ops o;
  // Across two frames with a reset between them, the same op writes the same bytes and the same
  // handle.
  for (int frame = 0; frame < 2; frame++) {
    o.Reset();
    a.Add(o);
    EXPECT_EQ(o.Internal.data, (std::vector<uint8_t>{207, 0}));
    ASSERT_EQ(o.Internal.refs.size(), 2u);
    EXPECT_EQ(o.Internal.refs[0].Get<image::RGBA>(), img.get());
    EXPECT_EQ(*o.Internal.refs[1].Get<ops::ImageHandle>(), a.Handle());
  }
  long held = img.use_count();
  o.Reset();
  // The reset drops the list's reference to the image, so its use count falls by exactly one.
  EXPECT_EQ(img.use_count(), held - 1);

  ImageOp nearest = a;
  nearest.Filter = FilterNearest;
  Ops n;
  nearest.Add(n);
  EXPECT_EQ(n.Internal.data, (std::vector<uint8_t>{207, 1}));
}

TEST(ImageOp, OtherImagesAreCopiedToOriginPremultiplied) {
  auto g = image::NewGray(image::Rect(10, 10, 20, 30));
  g->Pix[g->PixOffset(12, 15)] = 200;
  ImageOp op = NewImageOp(g);
  ASSERT_NE(op.Src(), nullptr);
  EXPECT_EQ(op.Src()->Bounds(), image::Rect(0, 0, 10, 20));
  // The Gray value 200 at (12, 15) moves to (2, 5) as opaque grey; untouched pixels read as opaque
  // black.
  EXPECT_EQ(op.Src()->At(2, 5), (image::RGBAColor{200, 200, 200, 255}));
  EXPECT_EQ(op.Src()->At(0, 0), (image::RGBAColor{0, 0, 0, 255}));

  auto n = image::NewNRGBA(image::Rect(0, 0, 1, 1));
  n->Set(0, 0, {255, 0, 100, 51});
  // Premultiplying (255, 0, 100, 51) scales by 51/255 = 0.2, giving 51, 0, 20, 51.
  EXPECT_EQ(NewImageOp(n).Src()->At(0, 0), (image::RGBAColor{51, 0, 20, 51}));

  // Copying by reference leaves the caller's RGBA alone.
  auto rgba = image::NewRGBA(image::Rect(1, 1, 2, 2));
  // The reference cast selects the overload that copies, even for an RGBA image.
  ImageOp copy = NewImageOp(static_cast<const image::Image&>(*rgba));
  EXPECT_NE(copy.Src().get(), rgba.get());
  EXPECT_EQ(copy.Src()->Bounds(), image::Rect(0, 0, 1, 1));
}

TEST(ImageOp, NothingToPaint) {
  Ops o;
  ImageOp().Add(o);
  // An RGBA image with empty bounds is shared, then skipped by Add.
  NewImageOp(image::NewRGBA(image::Rectangle{})).Add(o);
  NewImageOp(std::shared_ptr<const image::Image>()).Add(o);
  EXPECT_TRUE(o.Internal.data.empty());
  EXPECT_TRUE(o.Internal.refs.empty());
}

TEST(PaintDeathTest, SingleOpsWhileAPathIsRecorded) {
  auto recording = [](Ops& o) {
    static clip::Path p;
    // Begin leaves o recording a path, so the single ops that follow must fail.
    p.Begin(o);
  };
  EXPECT_EXIT(
      {
        Ops o;
        recording(o);
        Fill(o, {1, 1, 1, 1});
      },
      ::testing::ExitedWithCode(2), "cannot mix multi ops with single ones");
  EXPECT_EXIT(
      {
        Ops o;
        recording(o);
        NewImageOp(image::Uniform({1, 1, 1, 1})).Add(o);
      },
      ::testing::ExitedWithCode(2), "cannot mix multi ops with single ones");
}

}  // namespace
}  // namespace toolkit::op::paint
