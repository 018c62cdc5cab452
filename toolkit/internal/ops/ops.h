// The operation list store, its byte encoding, and the walker that reads it
// back.
//
// Encoding: each op is a one-byte code followed by a fixed payload (sizes and
// reference counts in Props()); multi-byte values are little-endian, floats
// IEEE-754 single precision. Only OpPathData has a variable size: its segment
// records run to the end of the enclosing macro. Objects an op points at
// (other lists, images, image handles, handler tags, stored strings) go to a
// side list of references, in the order of their ops.
//
// Ownership and lifetime:
//  - An Ops is owned by whoever records into it (a frame's list, the text
//    shaper's glyph lists) and is reset and refilled without giving back its
//    storage. Its address is its identity (Key, call references): an Ops that
//    other lists call into must not move or change while they are walked.
//  - References keep their objects alive (images through shared_ptr) until
//    the next Reset; stored strings keep their address until the next Reset.
//  - A DecodedOp views the bytes and references of the list that holds the
//    op; it is valid while that list is not written to or reset.
//  - One task at a time: no locks anywhere.
//
// Misuse of the list (unbalanced pushes and pops, pops across a macro
// boundary, single ops while a path is recorded, malformed bytes met by the
// walker) stops the process with a message on standard error, exit status 2.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "toolkit/f32/f32.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/scene/scene.h"

namespace toolkit::internal::ops {

// Op codes. Codes below 200 and above 228 are not used.
enum OpType : uint8_t {
  OpMacro = 200,
  OpCall = 201,
  OpDefer = 202,
  OpTransform = 203,
  OpPopTransform = 204,
  OpPushOpacity = 205,
  OpPopOpacity = 206,
  OpImage = 207,
  OpPaint = 208,
  OpColor = 209,
  OpLinearGradient = 210,
  OpPass = 211,
  OpPopPass = 212,
  OpInput = 213,
  OpKeyInputHint = 214,
  OpSave = 215,
  OpLoad = 216,
  OpPathData = 217,
  OpClip = 218,
  OpPopClip = 219,
  OpCursor = 220,
  OpPath = 221,
  OpStroke = 222,
  OpSemanticLabel = 223,
  OpSemanticDesc = 224,
  OpSemanticClass = 225,
  OpSemanticSelected = 226,
  OpSemanticEnabled = 227,
  OpActionInput = 228,
};

// Size in bytes (code byte included) and reference count of each code;
// {0, 0} for bytes that are no op code. OpPathData's size is its code byte
// only; its records follow (see the walker).
struct OpProps {
  uint8_t Size = 0;
  uint8_t NumRefs = 0;
};
OpProps Props(uint8_t code);

inline constexpr int kTypeMacroLen = 9;
inline constexpr int kTypeCallLen = 17;
inline constexpr int kTypeTransformLen = 26;
inline constexpr int kTypeImageLen = 2;
inline constexpr int kTypeColorLen = 5;
inline constexpr int kTypeLinearGradientLen = 25;
inline constexpr int kTypePathLen = 9;
inline constexpr int kTypeStrokeLen = 5;
inline constexpr int kTypeClipLen = 19;
// One segment record of path data: u32 contour number, then the command.
inline constexpr int kPathRecordLen = 4 + scene::kCommandSize;

// Little-endian field access for writers and readers of the encoding.
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | uint64_t(ReadU32(p + 4)) << 32; }
inline void WriteU64(uint8_t* p, uint64_t v) {
  WriteU32(p, uint32_t(v));
  WriteU32(p + 4, uint32_t(v >> 32));
}
inline float ReadF32(const uint8_t* p) {
  uint32_t u = ReadU32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void WriteF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  WriteU32(p, u);
}

// One object reference of an op. It holds nothing, a shared object (images:
// the list keeps them alive until its reset), or a small trivially copyable
// value held inline (list pointers, image handles, handler tags, string
// pointers). Readers ask for the type they expect with Get<T>(), which gives
// nullptr for any other content. Copying a Ref never allocates.
class Ref {
 public:
  Ref() = default;

  template <class T>
  static Ref Value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kInline &&
                      alignof(T) <= alignof(std::max_align_t),
                  "inline references are small plain values");
    Ref r;
    r.type_ = &typeid(T);
    new (r.inline_) T(v);
    return r;
  }

  // An inline value that also keeps owner alive for as long as the list
  // holds the reference (a call into a list that a cache may drop).
  template <class T>
  static Ref ValueOwnedBy(const T& v, std::shared_ptr<const void> owner) {
    Ref r = Value(v);
    r.obj_ = std::move(owner);
    return r;
  }

  template <class T>
  static Ref Shared(std::shared_ptr<const T> p) {
    Ref r;
    if (!p) return r;
    r.type_ = &typeid(T);
    r.shared_ = true;
    r.obj_ = std::move(p);
    return r;
  }

  bool Empty() const { return type_ == nullptr; }

  // The held value or object when it has type T, else nullptr.
  template <class T>
  const T* Get() const {
    if (type_ == nullptr || (type_ != &typeid(T) && *type_ != typeid(T))) return nullptr;
    if (shared_) return static_cast<const T*>(obj_.get());
    return std::launder(reinterpret_cast<const T*>(inline_));
  }

  // The shared object itself (images), when it has type T.
  template <class T>
  std::shared_ptr<const T> GetShared() const {
    if (!shared_ || Get<T>() == nullptr) return nullptr;
    return std::static_pointer_cast<const T>(obj_);
  }

 private:
  static constexpr size_t kInline = 16;
  const std::type_info* type_ = nullptr;
  bool shared_ = false;
  alignas(std::max_align_t) unsigned char inline_[kInline] = {};
  std::shared_ptr<const void> obj_;
};

// The identity of an image for the renderer's texture cache: a number drawn
// from a process-wide counter, never reused, so a cache never confuses a
// freed image with a new one at the same address.
struct ImageHandle {
  uint64_t ID = 0;
  friend bool operator==(ImageHandle, ImageHandle) = default;
};
// A fresh handle (counter from 1; thread-safe).
ImageHandle NewImageHandle();

// Handles of pushes: the id of the push and the innermost open id before it.
// Ids restart at every reset, so a handle also carries the list's version at
// the push: one kept across a reset is refused rather than taken for a new
// push with the same id.
struct StackID {
  uint32_t id = 0;
  uint32_t prev = 0;
  uint32_t version = 0;
  friend bool operator==(StackID, StackID) = default;
};

// One balance stack (macro stack and the four kind stacks).
struct Stack {
  uint32_t currentID = 0;
  uint32_t nextID = 0;
};

// Kinds of pushed operations.
enum StackKind : int { ClipStack = 0, TransStack = 1, PassStack = 2, UnusedStack = 3 };

// A position in a list: byte offset and reference index.
struct PC {
  uint32_t data = 0;
  uint32_t refs = 0;

  // The position past one op of the given code.
  PC Add(uint8_t code) const {
    OpProps p = Props(code);
    return {data + p.Size, refs + p.NumRefs};
  }
  friend bool operator==(PC, PC) = default;
};

class Ops;

// A fresh list serial number (counter from 1; thread-safe).
uint64_t NewListSerial();

// The identity of one decoded op: the list that holds it, its offset and the
// list's version. Equal between two resets for the same bytes, however they
// were reached; different after a reset.
struct Key {
  const Ops* ops = nullptr;
  uint32_t pc = 0;
  uint32_t version = 0;
  // The list's serial number: a freed list and a new one at the same address
  // never share a key.
  uint64_t serial = 0;
  friend bool operator==(const Key&, const Key&) = default;
  size_t Hash() const;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return k.Hash(); }
};

enum class Shape : uint8_t { Path = 0, Ellipse = 1, Rect = 2 };
inline constexpr Shape ShapePath = Shape::Path;
inline constexpr Shape ShapeEllipse = Shape::Ellipse;
inline constexpr Shape ShapeRect = Shape::Rect;

// A decoded OpClip.
struct ClipOp {
  image::Rectangle Bounds;
  bool Outline = false;
  ops::Shape Shape = ShapePath;
  friend bool operator==(const ClipOp&, const ClipOp&) = default;
};

// The store. Its fields are written only through the functions below; they
// are visible so that readers can look at sizes and references directly.
class Ops {
 public:
  Ops() = default;
  // Identity matters (see the top of this file): no copies. Moving is allowed
  // only while no other list calls into this one and no handle points at it.
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;
  Ops(Ops&&) = default;
  Ops& operator=(Ops&&) = default;

  uint32_t version = 0;
  // Drawn from a process-wide counter when the list is made, never reused.
  uint64_t serial = NewListSerial();
  std::vector<uint8_t> data;
  std::vector<Ref> refs;
  // Strings referenced by ops; elements [0, stringCount) are live. Kept
  // across resets (assigned in place) so that steady frames do not allocate;
  // a deque never moves its elements, so the pointers in refs stay valid.
  std::deque<std::string> stringRefs;
  size_t stringCount = 0;
  uint32_t nextStateID = 0;  // next free save slot; no writer here allocates slots
  bool multipOp = false;
  Stack macroStack;
  Stack stacks[4];
};

// Empties the list, keeping its storage: stacks zeroed, references and
// strings dropped, nextStateID 0, version + 1. The multi-op flag is kept.
void Reset(Ops& o);

// Appends n zero bytes and returns them. In multi-op mode stops with
// "cannot mix multi ops with single ones".
std::span<uint8_t> Write(Ops& o, size_t n);
// As Write plus one or two references; no multi-op check.
std::span<uint8_t> Write1(Ops& o, size_t n, Ref r);
std::span<uint8_t> Write2(Ops& o, size_t n, Ref r1, Ref r2);
// As Write1 with a reference to a copy of s in the string store
// (Ref::Value<const std::string*>); no multi-op check.
std::span<uint8_t> Write1String(Ops& o, size_t n, std::string_view s);

// Multi-op mode: only the path builder uses it.
void BeginMulti(Ops& o);                          // "cannot interleave multi ops"
std::span<uint8_t> WriteMulti(Ops& o, size_t n);  // "cannot use multi ops in single ops"
void EndMulti(Ops& o);                            // "cannot end non multi ops"

StackID PushMacro(Ops& o);
// "unbalanced operation" unless id is the innermost open macro of o made
// since o's last reset.
void PopMacro(Ops& o, StackID id);
// Completes the macro header at pc with the current end position.
void FillMacro(Ops& o, PC pc);

// Pushes stack kind; returns the push's id and the macro stack's current id.
std::pair<StackID, uint32_t> PushOp(Ops& o, StackKind kind);
// Checks and pops: "unbalanced operation" for a handle made before o's last
// reset, then "stack push and pop must not cross macro boundary", then
// "unbalanced operation" unless id is the innermost open push of its kind.
// Writes nothing.
void PopOp(Ops& o, StackKind kind, StackID id, uint32_t macroID);

// Writes an OpCall replaying [start, end) of callee.
// owner, when set, is kept alive by o until its next reset.
void AddCall(Ops& o, const Ops* callee, PC start, PC end,
             std::shared_ptr<const void> owner = nullptr);

// The current end position.
PC PCFor(const Ops& o);

// Decoders; each stops with "invalid op" on the wrong code or too few bytes.
ClipOp DecodeClip(std::span<const uint8_t> data);
// The transform and whether it was pushed.
std::pair<toolkit::f32::Affine2D, bool> DecodeTransform(std::span<const uint8_t> data);
float DecodeOpacity(std::span<const uint8_t> data);
uint32_t DecodeSave(std::span<const uint8_t> data);
uint32_t DecodeLoad(std::span<const uint8_t> data);

// A path command in the 36 bytes after a record's contour number.
void EncodeCommand(std::span<uint8_t> out, const scene::Command& c);
scene::Command DecodeCommand(std::span<const uint8_t> in);

// One op returned by the walker: its key, its bytes (code byte first) and its
// references. Views into the list that holds it.
struct DecodedOp {
  ops::Key Key;
  std::span<const uint8_t> Data;
  std::span<const Ref> Refs;
};

// The walker. Follows calls (also into other lists), skips recorded macros
// where they were recorded, and runs deferred calls after the list. Reuses
// its storage across walks.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Movable (its owner, the router or the renderer, is a plain value); a
  // walk in progress moves with it.
  Reader(Reader&& other) noexcept { *this = std::move(other); }
  Reader& operator=(Reader&& other) noexcept;

  // Starts a walk of o from the beginning; nullptr walks as an empty list.
  void Reset(const Ops* o);
  void ResetAt(const Ops* o, PC pc);
  // The next op, or nothing when the walk is over (and on every later call
  // until the next reset). Ops 200 to 202 are never returned. A walk that
  // could not end stops the process like malformed bytes do: calls nested
  // deeper than 10000, a deferred call that defers its own range again
  // (itself or through the calls it defers), or deferred calls nested deeper
  // than 10000.
  std::optional<DecodedOp> Decode();

 private:
  // The steps of Decode, each for the op or position at pc_.
  // Returns to the caller of a call whose range is done; false when pc_ is
  // in no finished range.
  bool leaveFinishedCall();
  // The properties of the op at pc_, which must be in its list, after
  // checking that it is an op that fits in the list with its references; a
  // malformed one stops the process.
  OpProps checkOp() const;
  // Moves past a macro's recording.
  void skipMacro(const uint8_t* op);
  // Appends the call to the deferred list, run once the walked list is done.
  void deferCall(const uint8_t* op);
  // Enters the range the call replays.
  void enterCall(const uint8_t* op);
  // Returns the op, whose properties are props, and moves past it.
  DecodedOp takeOp(const uint8_t* op, OpProps props);

  struct Frame {
    const Ops* ops;
    PC retPC;
    PC endPC;
  };
  // One call of the deferred list: what it replays, and the number plus one
  // of the deferred call that was running when it was deferred (0 for calls
  // deferred by the walked list itself).
  struct deferred {
    const Ops* callee;
    PC start, end;
    uint32_t parent;
  };

  PC pc_;
  std::vector<Frame> stack_;
  const Ops* ops_ = nullptr;
  Ops deferOps_;
  bool deferDone_ = false;
  // The calls of deferOps_, in order.
  std::vector<deferred> deferred_;
  // The number plus one of the deferred call running now; 0 before the
  // deferred calls start.
  uint32_t running_ = 0;
};

}  // namespace toolkit::internal::ops
