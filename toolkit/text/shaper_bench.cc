// Laying out the strings of a 1,000-row file list (names, sizes and states
// in Russian and English) as the list's labels do: layout, every glyph, and
// the outline path of each line.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "toolkit/font/builtin/builtin.h"
#include "toolkit/text/shaper.h"

namespace toolkit::text {
namespace {

std::vector<std::string> FileListStrings(int rows, int first = 0) {
  const char* statesRu[] = {"Ожидание", "Конвертация…", "Готово", "Ошибка"};
  const char* statesEn[] = {"Waiting", "Converting…", "Ready", "Error"};
  const char* exts[] = {".avi", ".bkm", ".h264", ".h265", ".mp4"};
  std::vector<std::string> out;
  char buf[128];
  for (int i = first; i < first + rows; i++) {
    std::snprintf(buf, sizeof buf, "%s_%04d_2024-03-%02d_камера%d%s", i % 2 ? "Видео" : "record", i,
                  1 + i % 28, i % 8, exts[i % 5]);
    out.push_back(buf);
    double mb = 1.5 + (i * 37 % 4000) / 10.0;
    std::snprintf(buf, sizeof buf, "%.1f МБ", mb);
    out.push_back(buf);
    std::snprintf(buf, sizeof buf, "%.1f MB", mb);
    out.push_back(buf);
    out.push_back(statesRu[i % 4]);
    out.push_back(statesEn[i % 4]);
  }
  return out;
}

Parameters RowParams() {
  Parameters p;
  p.PxPerEm = 14 * 64;
  p.MaxWidth = 360;
  p.MaxLines = 1;
  return p;
}

// Lays s out and draws it the way a label does: every glyph, one path per
// line.
void Draw(Shaper& shaper, const Parameters& p, const std::string& s, std::vector<Glyph>& line) {
  shaper.LayoutString(p, s);
  line.clear();
  while (auto g = shaper.NextGlyph()) {
    line.push_back(*g);
    if (g->Flags & FlagLineEnd) {
      benchmark::DoNotOptimize(shaper.Shape(line));
      line.clear();
    }
  }
}

void BM_FileListCold(benchmark::State& state) {
  auto collection = font::builtin::Collection();
  auto strings = FileListStrings(1000);
  Parameters p = RowParams();
  std::vector<Glyph> line;
  for (auto _ : state) {
    state.PauseTiming();
    Shaper shaper = NewShaper({NoSystemFonts(), WithCollection(collection)});
    state.ResumeTiming();
    for (const std::string& s : strings) Draw(shaper, p, s, line);
    state.PauseTiming();
    shaper = Shaper();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(strings.size()));
  state.counters["strings"] = static_cast<double>(strings.size());
}
BENCHMARK(BM_FileListCold)->Unit(benchmark::kMillisecond);

// The same strings in cache-sized slices: each slice (200 rows, 1,000
// strings, the layout cache's capacity) is laid out once to warm the caches
// and then timed; a warm layout must not reach the shaping bridge.
void BM_FileListWarm(benchmark::State& state) {
  auto collection = font::builtin::Collection();
  Parameters p = RowParams();
  std::vector<Glyph> line;
  Shaper shaper = NewShaper({NoSystemFonts(), WithCollection(collection)});
  std::vector<std::vector<std::string>> slices;
  for (int first = 0; first < 1000; first += 200) slices.push_back(FileListStrings(200, first));
  size_t strings = 0;
  for (auto _ : state) {
    for (const auto& slice : slices) {
      state.PauseTiming();
      for (const std::string& s : slice) Draw(shaper, p, s, line);
      uint64_t misses = shaper.LayoutMisses();
      state.ResumeTiming();
      for (const std::string& s : slice) Draw(shaper, p, s, line);
      if (shaper.LayoutMisses() != misses) state.SkipWithError("a warm layout missed the cache");
      strings += slice.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(strings));
}
BENCHMARK(BM_FileListWarm)->Unit(benchmark::kMillisecond);

// One long paragraph of Latin words (no newline, one run), laid out and
// read glyph by glyph, wrapped at 200 px against the same text on one
// unwrapped line: the same shaping and glyphs on both sides, so the
// difference is the wrapping. Every iteration uses a fresh shaper, so each
// layout misses the cache. The argument is the paragraph's size in KiB.
std::string LongParagraphText(size_t bytes) {
  const char* words[] = {"camera", "recording", "h264",  "stream", "frame", "to",        "mp4",
                         "of",     "converted", "video", "index",  "a",     "timestamp", "channel"};
  std::string s;
  for (size_t i = 0; s.size() < bytes; i++) {
    if (!s.empty()) s += ' ';
    s += words[(i * 7 + i / 13) % (sizeof words / sizeof words[0])];
  }
  return s;
}

void LongParagraph(benchmark::State& state, int maxWidth) {
  auto collection = font::builtin::Collection();
  std::string text = LongParagraphText(static_cast<size_t>(state.range(0)) * 1024);
  Parameters p;
  p.PxPerEm = 14 * 64;
  p.MaxWidth = maxWidth;
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Shaper shaper = NewShaper({NoSystemFonts(), WithCollection(collection)});
    state.ResumeTiming();
    shaper.LayoutString(p, text);
    lines = 0;
    while (auto g = shaper.NextGlyph()) lines += (g->Flags & FlagLineEnd) != 0;
    state.PauseTiming();
    shaper = Shaper();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
void BM_LongParagraphWrapped(benchmark::State& state) { LongParagraph(state, 200); }
void BM_LongParagraphUnwrapped(benchmark::State& state) { LongParagraph(state, 1 << 30); }
BENCHMARK(BM_LongParagraphUnwrapped)
    ->Arg(55)
    ->Arg(220)
    ->Arg(440)
    ->Arg(880)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongParagraphWrapped)
    ->Arg(55)
    ->Arg(220)
    ->Arg(440)
    ->Arg(880)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace toolkit::text
