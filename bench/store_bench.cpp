// save_note and list_notes on stores of realistic notes, against the time it
// takes to write and flush a file of the same size.
//
//   bench_store [--benchmark_filter=...]
//
// Data goes to a temporary folder (XDG_DATA_HOME is pointed there) and is
// removed at the end.
//
// Reading the figures: BM_SaveNote against BM_WriteAndFsyncBaseline of the
// same size is the cost of a save over the bare write; BM_SaveNoteOverBaseline
// alternates the two in one loop and reports their ratio, which holds up
// better on a busy machine. A 5000-note store of this kind is about 270 MB,
// mostly ink points.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "cards.h"
#include "data_files.h"
#include "json_io.h"
#include "store.h"

namespace paperwick {
namespace {

namespace fs = std::filesystem;

class NullSink : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
};

// Rounds the way the ink layer does: Math.round(v * 10) / 10.
double round_to(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

// A note as the UI writes it: a few lines of rich text, a checklist, three
// ink strokes of about 200 points, tags.
Json realistic_note(int i, std::mt19937& rng) {
  std::uniform_real_distribution<double> coord(0, 320);
  std::uniform_real_distribution<double> step(-3, 3);
  std::uniform_real_distribution<double> pressure(0.05, 1);
  Json note = Json::object();
  note["id"] = "n" + std::to_string(1765000000000 + i) + "abcde";
  note["html"] =
      "<p><b>Groceries</b> for the weekend</p><p>Remember the <i>good</i> coffee, not the "
      "cheap one.</p><ul><li>call Anna about Tuesday</li><li>book the \"quiet\" room</li></ul>";
  Json checklist = Json::array();
  for (int c = 0; c < 4; ++c) {
    checklist.push_back({{"id", "c" + std::to_string(i) + "x" + std::to_string(c)},
                         {"text", "item number " + std::to_string(c) + " of the list"},
                         {"done", c % 2 == 0}});
  }
  note["checklist"] = std::move(checklist);
  Json strokes = Json::array();
  for (int s = 0; s < 3; ++s) {
    Json points = Json::array();
    double x = coord(rng), y = coord(rng);
    for (int p = 0; p < 200; ++p) {
      x += step(rng);
      y += step(rng);
      points.push_back(
          Json::array({round_to(x, 10), round_to(y, 10), round_to(pressure(rng), 100)}));
    }
    strokes.push_back({{"color", "#1f2937"}, {"size", 4}, {"points", std::move(points)}});
  }
  note["strokes"] = std::move(strokes);
  note["tags"] = Json::array({"home", "weekend"});
  note["color"] = "mint";
  note["pinned"] = false;
  note["collapsed"] = false;
  note["createdAt"] = 1765000000000 + i;
  note["updatedAt"] = 1765000000000 + i * 7;
  return note;
}

// A note of text only: the same as above without its strokes.
Json text_note(int i, std::mt19937& rng) {
  Json note = realistic_note(i, rng);
  note.erase("strokes");
  return note;
}

// One data folder per store size, filled once.
struct Fixture {
  fs::path root;
  Json sample;  // the note that save_note writes again
  std::size_t file_size = 0;
};

std::map<int, Fixture>& all_fixtures() {
  static std::map<int, Fixture> fixtures;
  return fixtures;
}

void remove_fixtures() {
  std::error_code ec;
  for (auto& [count, f] : all_fixtures()) fs::remove_all(f.root, ec);
}

// `count` notes with ink; a negative count: that many notes of text only.
Fixture& fixture_for(int count) {
  auto& fixtures = all_fixtures();
  auto it = fixtures.find(count);
  if (it != fixtures.end()) {
    ::setenv("XDG_DATA_HOME", it->second.root.c_str(), 1);
    return it->second;
  }
  Fixture f;
  std::string tmpl = (fs::temp_directory_path() / "paperwick-bench-XXXXXX").string();
  f.root = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", f.root.c_str(), 1);
  std::mt19937 rng(42);
  Json notes = Json::array();
  for (int i = 0; i < std::abs(count); ++i) {
    notes.push_back(count > 0 ? realistic_note(i, rng) : text_note(i, rng));
  }
  f.sample = notes[static_cast<std::size_t>(std::abs(count) / 2)];
  Json doc = {{"notes", std::move(notes)}, {"version", 1}};
  fs::path file = *data_file_path(kNotesFile);
  if (!write_json_atomic(file, doc).ok()) std::abort();
  f.file_size = fs::file_size(file);
  return fixtures.emplace(count, std::move(f)).first->second;
}

void BM_SaveNote(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  NullSink sink;
  Json note = f.sample;
  std::int64_t n = 0;
  for (auto _ : state) {
    note["updatedAt"] = 1766000000000 + ++n;
    auto done = store.upsert_note(note, "bench", sink);
    if (!done.ok()) state.SkipWithError(done.error().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.file_size));
}

// list_notes as the command answers it: the notes array as JSON text.
void BM_ListNotes(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  for (auto _ : state) {
    auto text = store.list_notes_text();
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// The same answer built the long way: every note parsed into a value, then
// written out again as text.
void BM_ListNotesThroughValues(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  for (auto _ : state) {
    auto list = store.list_notes();
    if (!list.ok()) state.SkipWithError(list.error().c_str());
    std::string text = list->dump();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// The board's light list: every note without its strokes, with an ink
// thumbnail. Cold: every thumbnail made (the first listing of a store).
void BM_ListCardsCold(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  std::size_t bytes = 0;
  for (auto _ : state) {
    CardList cards;
    auto text = cards.list(store);
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    bytes = text.ok() ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

// The note file changed since the list was made (its times moved), the
// thumbnails kept: the list is made again from the file.
void BM_ListCardsChanged(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  CardList cards(std::nullopt, std::chrono::milliseconds(0));
  if (!cards.list(store).ok()) state.SkipWithError("listing failed");
  const fs::path file = *data_file_path(kNotesFile);
  for (auto _ : state) {
    state.PauseTiming();
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    state.ResumeTiming();
    auto text = cards.list(store);
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// The note file unchanged: the list kept is answered.
void BM_ListCardsKept(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  CardList cards(std::nullopt, std::chrono::milliseconds(0));
  if (!cards.list(store).ok()) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto text = cards.list(store);
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// A store whose card list follows its saves, listed once, and the
// program's own save of a note between timed steps (the save not timed).
struct Followed {
  explicit Followed(benchmark::State& state) {
    store.follow(&cards);
    if (!cards.list(store).ok()) state.SkipWithError("listing failed");
  }
  ~Followed() { store.follow(nullptr); }
  Followed(const Followed&) = delete;
  Followed& operator=(const Followed&) = delete;

  void save_untimed(benchmark::State& state, Json& note, std::int64_t stamp) {
    state.PauseTiming();
    note["updatedAt"] = stamp;
    if (!store.upsert_note(note, "bench", sink).ok()) state.SkipWithError("save failed");
    state.ResumeTiming();
  }

  Store store;
  NullSink sink;
  CardList cards{std::nullopt, std::chrono::milliseconds(0)};
};

// A save with the list following the store: the save and the list's update.
void BM_SaveNoteFollowed(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Followed followed(state);
  Json note = f.sample;
  std::int64_t n = 0;
  for (auto _ : state) {
    note["updatedAt"] = 1768000000000 + ++n;
    auto done = followed.store.upsert_note(note, "bench", followed.sink);
    if (!done.ok()) state.SkipWithError(done.error().c_str());
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// Figures are printed with the machine's load beside them.
void report_load(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
}

fs::path cache_file_for(const Fixture& f) { return f.root / "cache" / "thumbnails-v1"; }

// Makes sure the list of the fixture's store is kept on disk.
void keep_on_disk(Store& store, const Fixture& f) {
  CardList run(cache_file_for(f), std::chrono::milliseconds(0));
  if (!run.list(store).ok()) std::abort();
}

// The board's first listing without thumbnails, as a later run of the
// program makes it: a list of its own, the list kept on disk by the run
// before (cards-v1), read, checked and told apart, the bare list made from
// it and compressed. Reports the sizes of both lists, plain and gzipped.
void BM_ListBareFromDisk(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  keep_on_disk(store, f);
  CardList::Packed full;
  CardList::Packed bare;
  for (auto _ : state) {
    CardList run(cache_file_for(f), std::chrono::milliseconds(0));
    auto packed = run.list_packed(store, false);
    if (!packed.ok() || !run.reused_last()) state.SkipWithError("not the list kept");
    if (packed.ok()) bare = std::move(*packed);
    state.PauseTiming();
    full = *run.list_packed(store, true);
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.counters["full_MB"] = static_cast<double>(full.text.size()) / 1e6;
  state.counters["full_gz_MB"] =
      full.gzipped ? static_cast<double>(full.gzipped->size()) / 1e6 : 0.0;
  state.counters["bare_MB"] = static_cast<double>(bare.text.size()) / 1e6;
  state.counters["bare_gz_MB"] =
      bare.gzipped ? static_cast<double>(bare.gzipped->size()) / 1e6 : 0.0;
  report_load(state);
}

// The same as the program's read-ahead does it at start, everything made
// ready before the page asks; then the first question only copies.
void BM_PrepareFromDisk(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Store store;
  keep_on_disk(store, f);
  for (auto _ : state) {
    CardList run(cache_file_for(f), std::chrono::milliseconds(0));
    run.prepare(store);
    state.PauseTiming();
    if (run.reads() != 0) state.SkipWithError("not the list kept");
    state.ResumeTiming();
  }
  report_load(state);
}

// The bare list kept, answered again.
void BM_ListBareKept(benchmark::State& state) {
  fixture_for(static_cast<int>(state.range(0)));
  Store store;
  CardList cards(std::nullopt, std::chrono::milliseconds(0));
  if (!cards.list_packed(store, false).ok()) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto packed = cards.list_packed(store, false);
    if (!packed.ok()) state.SkipWithError(packed.error().c_str());
    benchmark::DoNotOptimize(packed);
  }
  report_load(state);
}

// After the program's own save the bare list is made again when first asked
// (the save itself not timed): the cost of making it lazily.
void BM_ListBareAfterSave(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  Followed followed(state);
  Json note = f.sample;
  std::int64_t n = 0;
  for (auto _ : state) {
    followed.save_untimed(state, note, 1769000000000 + ++n);
    auto packed = followed.cards.list_packed(followed.store, false);
    if (!packed.ok()) state.SkipWithError(packed.error().c_str());
    benchmark::DoNotOptimize(packed);
  }
  report_load(state);
}

// Ids of notes spread over the store, as the cards a board shows.
std::vector<std::string> some_ids(int count, std::size_t how_many) {
  std::vector<std::string> ids;
  const int n = std::abs(count);
  for (std::size_t i = 0; i < how_many; ++i) {
    const int at = static_cast<int>(i) * n / static_cast<int>(how_many);
    ids.push_back("n" + std::to_string(1765000000000 + at) + "abcde");
  }
  return ids;
}

// The thumbnails of 20 cards from the list kept; with range(1) 1, each
// after a save of the program's own (not timed), so that the cards are
// looked up anew.
void BM_GetThumbnails20(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  const bool after_save = state.range(1) != 0;
  Followed followed(state);
  const std::vector<std::string> ids = some_ids(static_cast<int>(state.range(0)), 20);
  Json note = f.sample;
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (after_save) followed.save_untimed(state, note, 1770000000000 + ++n);
    auto text = followed.cards.thumbnails_of(followed.store, ids);
    if (!text.ok()) state.SkipWithError(text.error().c_str());
    bytes = text.ok() ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
  report_load(state);
}

// get_cards of 5 ids after a save of the program's own (not timed), as the
// board asks after a change: range(1) 0 the way it was answered before (the
// whole list parsed, picked, written again), 1 picked from the list kept.
void BM_GetCards5AfterSave(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  const bool picked = state.range(1) != 0;
  Followed followed(state);
  Store& store = followed.store;
  CardList& cards = followed.cards;
  const std::vector<std::string> named = some_ids(static_cast<int>(state.range(0)), 5);
  const std::unordered_set<std::string> ids(named.begin(), named.end());
  Json note = f.sample;
  std::int64_t n = 0;
  for (auto _ : state) {
    followed.save_untimed(state, note, 1771000000000 + ++n);
    if (picked) {
      auto text = cards.cards_of(store, ids, true);
      if (!text.ok()) state.SkipWithError(text.error().c_str());
      benchmark::DoNotOptimize(text);
    } else {
      auto listed = cards.list(store);
      if (!listed.ok()) state.SkipWithError(listed.error().c_str());
      auto parsed = parse_json(listed.ok() ? *listed : "[]");
      Json out = Json::array();
      for (Json& card : *parsed) {
        const Json* note_value =
            card.is_object() && card.contains("note") ? &card["note"] : nullptr;
        const std::string* id = note_value != nullptr ? note_id(*note_value) : nullptr;
        if (id != nullptr && ids.contains(*id)) out.push_back(std::move(card));
      }
      auto text = to_json_text(out);
      benchmark::DoNotOptimize(text);
    }
  }
  report_load(state);
}

// The floor: write a file of the same size and flush it to stable storage.
void write_and_fsync(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

void BM_WriteAndFsyncBaseline(benchmark::State& state) {
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  std::string bytes(f.file_size, 'x');
  fs::path path = f.root / "baseline.bin";
  for (auto _ : state) write_and_fsync(path, bytes);
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
}

// The two above, alternating within one run so that both see the same disk
// and load; reports their ratio.
void BM_SaveNoteOverBaseline(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Fixture& f = fixture_for(static_cast<int>(state.range(0)));
  std::string bytes(f.file_size, 'x');
  fs::path path = f.root / "baseline.bin";
  Store store;
  NullSink sink;
  Json note = f.sample;
  std::int64_t n = 0;
  double baseline = 0, save = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    write_and_fsync(path, bytes);
    auto t1 = Clock::now();
    note["updatedAt"] = 1767000000000 + ++n;
    if (!store.upsert_note(note, "bench", sink).ok()) state.SkipWithError("save failed");
    auto t2 = Clock::now();
    baseline += std::chrono::duration<double, std::milli>(t1 - t0).count();
    save += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = baseline / iterations;
  state.counters["save_ms"] = save / iterations;
  state.counters["ratio"] = save / baseline;
}

BENCHMARK(BM_WriteAndFsyncBaseline)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNote)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNoteOverBaseline)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotes)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCardsCold)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCardsChanged)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(-20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCardsKept)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNoteFollowed)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
// The bare list and the picks; -20000 is a store of 20,000 notes of text.
// Those timed after a save (the save not timed) run a set number of times:
// a save of the big store takes far longer than what is timed.
BENCHMARK(BM_ListBareFromDisk)->Arg(5000)->Arg(-20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareFromDisk)->Arg(5000)->Arg(-20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBareKept)->Arg(5000)->Arg(-20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBareAfterSave)
    ->Arg(5000)
    ->Arg(-20000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetThumbnails20)->Args({5000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetThumbnails20)->Args({5000, 1})->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCards5AfterSave)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Args({-20000, 0})
    ->Args({-20000, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNotesThroughValues)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace paperwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  paperwick::remove_fixtures();
  return 0;
}
