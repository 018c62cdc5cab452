#include "toolkit/internal/ops/ops.h"

#include <array>
#include <atomic>
#include <functional>

#include "base/error.h"

namespace toolkit::internal::ops {

namespace {

constexpr std::array<OpProps, 256> MakeProps() {
  std::array<OpProps, 256> t{};
  auto set = [&t](OpType c, uint8_t size, uint8_t refs) { t[c] = {size, refs}; };
  set(OpMacro, kTypeMacroLen, 0);
  set(OpCall, kTypeCallLen, 1);
  set(OpDefer, 1, 0);
  set(OpTransform, kTypeTransformLen, 0);
  set(OpPopTransform, 1, 0);
  set(OpPushOpacity, 5, 0);
  set(OpPopOpacity, 1, 0);
  set(OpImage, kTypeImageLen, 2);
  set(OpPaint, 1, 0);
  set(OpColor, kTypeColorLen, 0);
  set(OpLinearGradient, kTypeLinearGradientLen, 0);
  set(OpPass, 1, 0);
  set(OpPopPass, 1, 0);
  set(OpInput, 1, 1);
  set(OpKeyInputHint, 2, 1);
  set(OpSave, 5, 0);
  set(OpLoad, 5, 0);
  set(OpPathData, 1, 0);
  set(OpClip, kTypeClipLen, 0);
  set(OpPopClip, 1, 0);
  set(OpCursor, 2, 0);
  set(OpPath, kTypePathLen, 0);
  set(OpStroke, kTypeStrokeLen, 0);
  set(OpSemanticLabel, 1, 1);
  set(OpSemanticDesc, 1, 1);
  set(OpSemanticClass, 2, 0);
  set(OpSemanticSelected, 2, 0);
  set(OpSemanticEnabled, 2, 0);
  set(OpActionInput, 2, 0);
  return t;
}

constexpr std::array<OpProps, 256> kProps = MakeProps();

constexpr size_t kMaxCallDepth = 10000;

StackID PushStack(Stack& s, uint32_t version) {
  s.nextID++;
  StackID id{s.nextID, s.currentID, version};
  s.currentID = s.nextID;
  return id;
}

void CheckVersion(StackID id, uint32_t version) {
  if (id.version != version) base::Fatal("unbalanced operation");
}

void PopStack(Stack& s, StackID id, uint32_t version) {
  CheckVersion(id, version);
  if (s.currentID != id.id) base::Fatal("unbalanced operation");
  s.currentID = id.prev;
}

std::span<uint8_t> Append(Ops& o, size_t n) {
  size_t at = o.data.size();
  o.data.resize(at + n);
  return {o.data.data() + at, n};
}

void ExpectOp(std::span<const uint8_t> data, OpType code, size_t len) {
  if (data.size() < len || data[0] != code) base::Fatal("invalid op");
}

}  // namespace

OpProps Props(uint8_t code) { return kProps[code]; }

ImageHandle NewImageHandle() {
  static std::atomic<uint64_t> next{0};
  return {next.fetch_add(1, std::memory_order_relaxed) + 1};
}

uint64_t NewListSerial() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t Key::Hash() const {
  size_t h = std::hash<const void*>{}(ops);
  h ^= (uint64_t(pc) << 32 | version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= serial + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

void Reset(Ops& o) {
  o.macroStack = {};
  for (Stack& s : o.stacks) s = {};
  o.refs.clear();
  for (size_t i = 0; i < o.stringCount; i++) o.stringRefs[i].clear();
  o.stringCount = 0;
  o.data.clear();
  o.nextStateID = 0;
  o.version++;
}

std::span<uint8_t> Write(Ops& o, size_t n) {
  if (o.multipOp) base::Fatal("cannot mix multi ops with single ones");
  return Append(o, n);
}

std::span<uint8_t> Write1(Ops& o, size_t n, Ref r) {
  o.refs.push_back(std::move(r));
  return Append(o, n);
}

std::span<uint8_t> Write2(Ops& o, size_t n, Ref r1, Ref r2) {
  o.refs.push_back(std::move(r1));
  o.refs.push_back(std::move(r2));
  return Append(o, n);
}

std::span<uint8_t> Write1String(Ops& o, size_t n, std::string_view s) {
  if (o.stringCount < o.stringRefs.size()) {
    o.stringRefs[o.stringCount].assign(s);
  } else {
    o.stringRefs.emplace_back(s);
  }
  const std::string* stored = &o.stringRefs[o.stringCount];
  o.stringCount++;
  return Write1(o, n, Ref::Value(stored));
}

void BeginMulti(Ops& o) {
  if (o.multipOp) base::Fatal("cannot interleave multi ops");
  o.multipOp = true;
}

std::span<uint8_t> WriteMulti(Ops& o, size_t n) {
  if (!o.multipOp) base::Fatal("cannot use multi ops in single ops");
  return Append(o, n);
}

void EndMulti(Ops& o) {
  if (!o.multipOp) base::Fatal("cannot end non multi ops");
  o.multipOp = false;
}

StackID PushMacro(Ops& o) { return PushStack(o.macroStack, o.version); }

void PopMacro(Ops& o, StackID id) { PopStack(o.macroStack, id, o.version); }

void FillMacro(Ops& o, PC pc) {
  uint8_t* p = o.data.data() + pc.data;
  p[0] = OpMacro;
  WriteU32(p + 1, static_cast<uint32_t>(o.data.size()));
  WriteU32(p + 5, static_cast<uint32_t>(o.refs.size()));
}

std::pair<StackID, uint32_t> PushOp(Ops& o, StackKind kind) {
  return {PushStack(o.stacks[kind], o.version), o.macroStack.currentID};
}

void PopOp(Ops& o, StackKind kind, StackID id, uint32_t macroID) {
  // A stale handle's macro id means nothing in the new recording.
  CheckVersion(id, o.version);
  if (o.macroStack.currentID != macroID) {
    base::Fatal("stack push and pop must not cross macro boundary");
  }
  PopStack(o.stacks[kind], id, o.version);
}

void AddCall(Ops& o, const Ops* callee, PC start, PC end, std::shared_ptr<const void> owner) {
  std::span<uint8_t> d = Write1(o, kTypeCallLen, Ref::ValueOwnedBy(callee, std::move(owner)));
  d[0] = OpCall;
  WriteU32(&d[1], start.data);
  WriteU32(&d[5], start.refs);
  WriteU32(&d[9], end.data);
  WriteU32(&d[13], end.refs);
}

PC PCFor(const Ops& o) {
  return {static_cast<uint32_t>(o.data.size()), static_cast<uint32_t>(o.refs.size())};
}

ClipOp DecodeClip(std::span<const uint8_t> d) {
  ExpectOp(d, OpClip, kTypeClipLen);
  ClipOp c;
  c.Bounds = {{int32_t(ReadU32(&d[1])), int32_t(ReadU32(&d[5]))},
              {int32_t(ReadU32(&d[9])), int32_t(ReadU32(&d[13]))}};
  c.Outline = d[17] == 1;
  c.Shape = static_cast<ops::Shape>(d[18]);
  return c;
}

std::pair<toolkit::f32::Affine2D, bool> DecodeTransform(std::span<const uint8_t> d) {
  ExpectOp(d, OpTransform, kTypeTransformLen);
  toolkit::f32::Affine2D t =
      toolkit::f32::NewAffine2D(ReadF32(&d[2]), ReadF32(&d[6]), ReadF32(&d[10]), ReadF32(&d[14]),
                                ReadF32(&d[18]), ReadF32(&d[22]));
  return {t, d[1] != 0};
}

float DecodeOpacity(std::span<const uint8_t> d) {
  ExpectOp(d, OpPushOpacity, 5);
  return ReadF32(&d[1]);
}

uint32_t DecodeSave(std::span<const uint8_t> d) {
  ExpectOp(d, OpSave, 5);
  return ReadU32(&d[1]);
}

uint32_t DecodeLoad(std::span<const uint8_t> d) {
  ExpectOp(d, OpLoad, 5);
  return ReadU32(&d[1]);
}

void EncodeCommand(std::span<uint8_t> out, const scene::Command& c) {
  if (out.size() < scene::kCommandSize) base::Fatal("invalid command");
  for (int i = 0; i < 9; i++) WriteU32(&out[i * 4], c.W[i]);
}

scene::Command DecodeCommand(std::span<const uint8_t> in) {
  if (in.size() < scene::kCommandSize) base::Fatal("invalid command");
  scene::Command c;
  for (int i = 0; i < 9; i++) c.W[i] = ReadU32(&in[i * 4]);
  return c;
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this == &other) return *this;
  pc_ = other.pc_;
  stack_ = std::move(other.stack_);
  deferOps_ = std::move(other.deferOps_);
  deferDone_ = other.deferDone_;
  deferred_ = std::move(other.deferred_);
  running_ = other.running_;
  // A walk inside the deferred list follows the list to its new place.
  ops_ = other.ops_ == &other.deferOps_ ? &deferOps_ : other.ops_;
  for (Frame& f : stack_) {
    if (f.ops == &other.deferOps_) f.ops = &deferOps_;
  }
  other.ops_ = nullptr;
  other.stack_.clear();
  return *this;
}

void Reader::Reset(const Ops* o) { ResetAt(o, PC{}); }

void Reader::ResetAt(const Ops* o, PC pc) {
  stack_.clear();
  ops::Reset(deferOps_);
  deferred_.clear();
  running_ = 0;
  deferDone_ = false;
  ops_ = o;
  pc_ = pc;
}

// The steps of Decode. The ones every op goes through are inline: a walk
// decodes every op of every frame.
inline bool Reader::leaveFinishedCall() {
  // A range is bounds-checked when it is entered, so the position always
  // reaches its end exactly for lists made by the writers; ">=" also ends a
  // malformed range whose last op overruns its end instead of walking on past
  // it.
  if (stack_.empty() || pc_.data < stack_.back().endPC.data) return false;
  const Frame& f = stack_.back();
  ops_ = f.ops;
  pc_ = f.retPC;
  stack_.pop_back();
  return true;
}

inline OpProps Reader::checkOp() const {
  const std::vector<uint8_t>& data = ops_->data;
  const uint8_t code = data[pc_.data];
  const OpProps props = Props(code);
  // A byte that is no op code has size 0; skipping it would never advance.
  if (props.Size == 0) {
    base::Fatalf("invalid op code %u at offset %u", unsigned(code), unsigned(pc_.data));
  }
  if (pc_.data + props.Size > data.size() || pc_.refs + props.NumRefs > ops_->refs.size()) {
    base::Fatalf("invalid op: op code %u at offset %u runs past the end of its list",
                 unsigned(code), unsigned(pc_.data));
  }
  return props;
}

inline void Reader::skipMacro(const uint8_t* op) {
  PC end{ReadU32(op + 1), ReadU32(op + 5)};
  if (end == PC{}) {
    // A recording never stopped: it runs to the end of the list.
    pc_ = PCFor(*ops_);
    return;
  }
  if (end.data < pc_.data + Props(OpMacro).Size || end.data > ops_->data.size() ||
      end.refs < pc_.refs || end.refs > ops_->refs.size()) {
    base::Fatalf("invalid op: macro at offset %u ends outside its list", unsigned(pc_.data));
  }
  pc_ = end;
}

void Reader::deferCall(const uint8_t* op) {
  if (Props(OpCall).NumRefs != 1) base::Fatal("internal error: unexpected number of macro refs");
  const Ref& ref = ops_->refs[pc_.refs];
  // A call deferred while a deferred call runs runs later in the same pass.
  // When it replays a range that one of the deferred calls it descends from
  // replays, that range defers itself again every time it runs: the pass
  // would never end.
  const Ops* const* callee = ref.Get<const Ops*>();
  const deferred d{callee != nullptr ? *callee : nullptr,
                   {ReadU32(op + 1), ReadU32(op + 5)},
                   {ReadU32(op + 9), ReadU32(op + 13)},
                   deferDone_ ? running_ : 0};
  size_t depth = 0;
  for (uint32_t p = d.parent; p != 0; p = deferred_[p - 1].parent) {
    const deferred& a = deferred_[p - 1];
    if (a.callee == d.callee && a.start == d.start && a.end == d.end) {
      base::Fatalf("invalid op: deferred call at offset %u defers itself", unsigned(pc_.data));
    }
    if (++depth >= kMaxCallDepth) {
      base::Fatalf("invalid op: deferred calls nested deeper than %zu at offset %u", kMaxCallDepth,
                   unsigned(pc_.data));
    }
  }
  deferred_.push_back(d);
  // Copy first: the call may itself sit in the deferred list, whose storage
  // the append can move.
  uint8_t bytes[kTypeCallLen];
  std::memcpy(bytes, op, kTypeCallLen);
  Ref held = ref;
  std::span<uint8_t> copy = Write1(deferOps_, kTypeCallLen, std::move(held));
  std::memcpy(copy.data(), bytes, kTypeCallLen);
  pc_ = pc_.Add(OpCall);
}

inline void Reader::enterCall(const uint8_t* op) {
  const Ops* const* callee = ops_->refs[pc_.refs].Get<const Ops*>();
  if (callee == nullptr || *callee == nullptr) {
    base::Fatal("internal error: call op reference is not an operation list");
  }
  const Ops& target = **callee;
  PC start{ReadU32(op + 1), ReadU32(op + 5)};
  PC end{ReadU32(op + 9), ReadU32(op + 13)};
  if (start.data > end.data || end.data > target.data.size() || start.refs > end.refs ||
      end.refs > target.refs.size()) {
    base::Fatalf("invalid op: call at offset %u replays bytes %u-%u of a list of %zu bytes",
                 unsigned(pc_.data), unsigned(start.data), unsigned(end.data), target.data.size());
  }
  // Writers cannot make a range call itself, but a range replayed after its
  // list was reset and re-recorded can: stop instead of recursing until
  // memory runs out.
  if (stack_.size() >= kMaxCallDepth) {
    base::Fatalf("invalid op: calls nested deeper than %zu at offset %u", kMaxCallDepth,
                 unsigned(pc_.data));
  }
  // The deferred list holds nothing but calls: each is one deferred call,
  // numbered by its reference index.
  if (ops_ == &deferOps_) running_ = pc_.refs + 1;
  stack_.push_back({ops_, pc_.Add(OpCall), end});
  ops_ = &target;
  pc_ = start;
}

inline DecodedOp Reader::takeOp(const uint8_t* op, OpProps props) {
  uint32_t size = props.Size;
  if (op[0] == OpPathData) {
    // The segment records run to the end of the called range; outside any
    // call (a walk started inside a macro) to the end of the list.
    uint32_t end =
        stack_.empty() ? static_cast<uint32_t>(ops_->data.size()) : stack_.back().endPC.data;
    size = end - pc_.data;
  }
  DecodedOp d;
  d.Key = ops::Key{ops_, pc_.data, ops_->version, ops_->serial};
  d.Data = std::span<const uint8_t>(op, size);
  d.Refs = std::span<const Ref>(ops_->refs.data() + pc_.refs, props.NumRefs);
  pc_.data += size;
  pc_.refs += props.NumRefs;
  return d;
}

std::optional<DecodedOp> Reader::Decode() {
  if (ops_ == nullptr) return std::nullopt;
  // Set by a defer op: the call that follows it is deferred.
  bool deferring = false;
  for (;;) {
    if (leaveFinishedCall()) continue;
    if (pc_.data >= ops_->data.size()) {
      if (deferDone_) return std::nullopt;
      // The walked list is done: the deferred calls run next, once.
      deferDone_ = true;
      ops_ = &deferOps_;
      pc_ = PC{};
      continue;
    }
    const OpProps props = checkOp();
    const uint8_t* op = ops_->data.data() + pc_.data;
    switch (op[0]) {
      case OpDefer:
        pc_ = pc_.Add(OpDefer);
        deferring = true;
        continue;
      case OpMacro:
        skipMacro(op);
        continue;
      case OpCall:
        if (deferring) {
          deferring = false;
          deferCall(op);
        } else {
          enterCall(op);
        }
        continue;
      default:
        return takeOp(op, props);
    }
  }
}

}  // namespace toolkit::internal::ops
