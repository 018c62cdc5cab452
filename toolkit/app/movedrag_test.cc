/*
 * Runs scripted sequences of presses, motions and releases through a fresh moveDrag for each case.
 * Every motion and release answer is checked against the step's expectation. Whenever a motion
 * starts the move, the test also checks that the origin is the last press's position rather than
 * the motion's. Each case carries its own scale, so the threshold is checked in dp: at 1.5 it is
 * 12 px, so a 12 px move stays a click and 13 px hands over.
 */
#include "toolkit/app/movedrag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolkit::app::internal {
namespace {

// One input to the state and what it answered: for a motion whether the
// move starts, for a release whether the move request is withdrawn.
struct Step {
  // MotionReleased is a motion with the button already up; answer defaults to false, so a step
  // that names none expects no move to start and no withdrawal.
  enum Kind { PressOnArea, PressElsewhere, Motion, MotionReleased, Release } kind;
  int x = 0, y = 0;
  bool answer = false;
};

TEST(MoveDrag, EventSequences) {
  using enum Step::Kind;
  struct Case {
    const char* name;
    float pxPerDp;
    std::vector<Step> steps;
  } cases[] = {
      {"a click", 1, {{PressOnArea, 100, 20}, {Release}}},
      {"a tremor within the threshold",
       1,
       {{PressOnArea, 100, 20}, {Motion, 106, 26}, {Motion, 92, 12}, {Release}}},
      {"a drag hands the move over once, and the release that still comes withdraws it",
       1,
       {{PressOnArea, 100, 20},
        {Motion, 104, 20},
        {Motion, 140, 60, true},
        {Motion, 180, 90},
        {Release, 0, 0, true},
        {Release}}},
      {"the threshold is passed on one axis, either way",
       1,
       {{PressOnArea, 100, 20}, {Motion, 100, 28}, {Motion, 100, 11, true}}},
      {"the threshold in dp",
       1.5f,
       {{PressOnArea, 100, 20}, {Motion, 112, 20}, {Motion, 113, 20, true}}},
      {"a scale of 0 counts as 1", 0, {{PressOnArea, 0, 0}, {Motion, 9, 0, true}}},
      {"a press elsewhere never moves",
       1,
       {{PressElsewhere, 100, 20}, {Motion, 200, 200}, {Release}}},
      {"a button that came up elsewhere ends the press",
       1,
       {{PressOnArea, 100, 20}, {MotionReleased, 200, 200}, {Motion, 200, 200}, {Release}}},
      {"the next press starts afresh after a hand-over",
       1,
       {{PressOnArea, 100, 20},
        {Motion, 140, 60, true},
        {PressElsewhere, 10, 10},
        {Motion, 60, 60},
        {Release}}},
      {"a move after a click starts from its own press",
       1,
       {{PressOnArea, 100, 20},
        {Release},
        {PressOnArea, 300, 20},
        {Motion, 305, 20},
        {Motion, 340, 20, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moveDrag m;
    // Follows every press, on the area or not, since Press always overwrites the origin.
    int pressX = 0, pressY = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.kind) {
        case PressOnArea:
        case PressElsewhere:
          m.Press(s.kind == PressOnArea, s.x, s.y);
          pressX = s.x;
          pressY = s.y;
          break;
        case Motion:
        case MotionReleased: {
          // With a scale of 0 Motion uses 1, so 9 px on x passes the 8 px threshold.
          const bool starts = m.Motion(s.kind == Motion, s.x, s.y, c.pxPerDp);
          EXPECT_EQ(starts, s.answer);
          if (starts) {
            // From the press, not from where the threshold was passed.
            EXPECT_EQ(m.OriginX(), pressX);
            EXPECT_EQ(m.OriginY(), pressY);
          }
          break;
        }
        case Release:
          EXPECT_EQ(m.Release(), s.answer);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace toolkit::app::internal
