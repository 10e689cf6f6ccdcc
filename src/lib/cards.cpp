#include "cards.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "data_files.h"
#include "json_io.h"
#include "store.h"

namespace paperwick {
namespace {

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// A stroke the ink layer draws: a colour text, a finite size, and points that
// each start with three finite numbers.
bool drawable(const Json& stroke) {
  if (!stroke.is_object()) return false;
  auto color = stroke.find("color");
  auto size = stroke.find("size");
  auto points = stroke.find("points");
  if (color == stroke.end() || !color->is_string()) return false;
  if (size == stroke.end() || !finite_number(*size)) return false;
  if (points == stroke.end() || !points->is_array()) return false;
  for (const Json& p : *points) {
    if (!p.is_array() || p.size() < 3) return false;
    if (!finite_number(p[0]) || !finite_number(p[1]) || !finite_number(p[2])) return false;
  }
  return true;
}

double rounded(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

void append_point(std::string& out, double x, double y, double p) {
  out += '[';
  out += std::to_string(static_cast<long long>(std::llround(x)));
  out += ',';
  out += std::to_string(static_cast<long long>(std::llround(y)));
  out += ',';
  append_json_double(out, rounded(p, 100));
  out += ']';
}

// The stored element's strokes, found in its written form. An element of the
// notes array stands two levels deep, so its own members start on lines
// indented by six spaces; a line break never occurs inside a JSON string and
// deeper lines are indented further, so the member's line is unambiguous.
struct StrokesMember {
  std::size_t start = std::string_view::npos;  // of the member's line break
  std::string_view value;
  std::string_view rest;  // the element without the member
  std::string without;    // storage for `rest` when it is made of two pieces
};

constexpr std::string_view kStrokesLine = "\n      \"strokes\": ";
constexpr std::string_view kMemberLine = "\n      \"";
constexpr std::string_view kElementEnd = "\n    }";

bool find_strokes(std::string_view element, StrokesMember& found) {
  std::size_t at = element.find(kStrokesLine);
  if (at == std::string_view::npos) return false;
  std::size_t value_start = at + kStrokesLine.size();
  // The next member, looked for from the end: the strokes are most of the
  // element, and the members after them are few and short.
  std::size_t next = std::string_view::npos;
  for (std::size_t from = element.size(); from > value_start;) {
    std::size_t found = element.rfind(kMemberLine, from - 1);
    if (found == std::string_view::npos || found < value_start) break;
    next = found;
    from = found;
  }
  std::size_t cut_from = at;
  std::size_t cut_to = next;
  std::size_t value_end = 0;
  if (next != std::string_view::npos) {
    value_end = next - 1;  // before the comma
  } else {
    std::size_t end = element.rfind(kElementEnd);
    if (end == std::string_view::npos || end < value_start) return false;
    value_end = end;
    cut_to = end;
    if (at > 0 && element[at - 1] == ',') cut_from = at - 1;
  }
  found.start = at;
  found.value = element.substr(value_start, value_end - value_start);
  found.without.reserve(element.size() - (cut_to - cut_from));
  found.without.append(element.substr(0, cut_from));
  found.without.append(element.substr(cut_to));
  found.rest = found.without;
  return true;
}

// The note file as the file system tells it apart from any other state of
// it; empty when it cannot be told, or when it changed too recently to be
// told apart from a change still to come in the same tick of the file
// system's clock.
std::string notes_identity(std::chrono::milliseconds settle) {
  auto path = data_file_path(kNotesFile);
  if (!path) return {};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
  if (age < settle) return {};
  char text[200];
  std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

// The kept list's file: "paperwick cards 1 <hash of the list> <identity>\n"
// and the list. A file whose list does not give its hash counts as empty.
constexpr std::string_view kListHead = "paperwick cards 1 ";

std::string hash_text(std::string_view text) {
  char out[32];
  auto [end, error] = std::to_chars(out, out + sizeof out, std::hash<std::string_view>{}(text), 16);
  return error == std::errc() ? std::string(out, end) : std::string();
}

}  // namespace

std::string ink_thumbnail(const Json& strokes) {
  if (!strokes.is_array()) return {};
  std::vector<const Json*> kept;
  double max_x = 1;
  double max_y = 1;
  for (const Json& stroke : strokes) {
    if (!drawable(stroke)) continue;
    kept.push_back(&stroke);
    for (const Json& p : stroke["points"]) {
      max_x = std::max(max_x, p[0].get<double>());
      max_y = std::max(max_y, p[1].get<double>());
    }
  }
  if (kept.empty()) return {};
  const double scale =
      std::min({1.0, kThumbnailWidth / (max_x + 8), kThumbnailHeight / (max_y + 8)});
  // A pixel and a half of the thumbnail, in the note's own units.
  const double step = 1.5 / scale;
  std::string out = "{\"scale\":";
  append_json_double(out, scale);
  out += ",\"strokes\":[";
  bool first_stroke = true;
  for (const Json* stroke : kept) {
    if (!first_stroke) out += ',';
    first_stroke = false;
    out += "{\"color\":";
    append_json_string(out, (*stroke)["color"].get_ref<const std::string&>());
    out += ",\"size\":";
    append_json_double(out, (*stroke)["size"].get<double>());
    out += ",\"points\":[";
    const Json& points = (*stroke)["points"];
    const std::size_t n = points.size();
    double last_x = 0;
    double last_y = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double x = points[i][0].get<double>();
      double y = points[i][1].get<double>();
      bool edge = i == 0 || i + 1 == n;
      if (!edge && std::hypot(x - last_x, y - last_y) < step) continue;
      if (i > 0) out += ',';
      append_point(out, x, y, points[i][2].get<double>());
      last_x = x;
      last_y = y;
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

CardList::CardList(std::optional<std::filesystem::path> cache_file,
                   std::chrono::milliseconds settle)
    : cache_file_(std::move(cache_file)), settle_(settle) {}

CardList::~CardList() {
  std::lock_guard lock(mutex_);
  if (cache_behind_ > 0) write_cache();
  if (!kept_identity_.empty() && kept_on_disk_ != kept_identity_) write_kept_list();
}

void CardList::read_kept_list() {
  kept_read_ = true;
  if (!cache_file_) return;
  auto file = read_existing_file(cache_file_->parent_path() / "cards-v1");
  if (!file || !file->exists) return;
  std::string_view t = file->text();
  if (!t.starts_with(kListHead)) return;
  t.remove_prefix(kListHead.size());
  std::size_t space = t.find(' ');
  std::size_t end = t.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || space > end) return;
  std::string_view list = t.substr(end + 1);
  if (list.empty() || hash_text(list) != t.substr(0, space)) return;
  kept_identity_ = std::string(t.substr(space + 1, end - space - 1));
  kept_list_ = std::string(list);
  kept_on_disk_ = kept_identity_;
}

void CardList::write_kept_list() {
  kept_written_ = std::chrono::steady_clock::now();
  if (!cache_file_) return;
  std::string head = std::string(kListHead) + hash_text(kept_list_) + " " + kept_identity_ + "\n";
  const std::string_view pieces[] = {head, kept_list_};
  std::error_code ec;
  std::filesystem::create_directories(cache_file_->parent_path(), ec);
  // Best effort, like the thumbnails: without it the next run reads the notes.
  if (write_pieces_atomic(cache_file_->parent_path() / "cards-v1", pieces))
    kept_on_disk_ = kept_identity_;
}

// The cache file: a first line naming the format, then one line per
// thumbnail, its key in hexadecimal, a tab and its text (which holds no tab
// or line break). Anything else makes the file count as empty.
constexpr std::string_view kCacheHead = "paperwick thumbnails 1\n";

void CardList::read_cache() {
  cache_read_ = true;
  if (!cache_file_) return;
  auto file = read_existing_file(*cache_file_);
  if (!file || !file->exists) return;
  std::string_view t = file->text();
  if (!t.starts_with(kCacheHead)) return;
  t.remove_prefix(kCacheHead.size());
  std::unordered_map<std::uint64_t, std::string> read;
  while (!t.empty()) {
    std::size_t end = t.find('\n');
    std::size_t tab = t.find('\t');
    if (end == std::string_view::npos || tab == std::string_view::npos || tab > end) return;
    std::uint64_t key = 0;
    auto [at, error] = std::from_chars(t.data(), t.data() + tab, key, 16);
    if (error != std::errc() || at != t.data() + tab) return;
    read.emplace(key, std::string(t.substr(tab + 1, end - tab - 1)));
    t.remove_prefix(end + 1);
  }
  thumbnails_ = std::move(read);
}

void CardList::write_cache() {
  cache_behind_ = 0;
  cache_written_ = std::chrono::steady_clock::now();
  if (!cache_file_) return;
  std::string out(kCacheHead);
  char key[32];
  for (const auto& [k, thumbnail] : thumbnails_) {
    auto [end, error] = std::to_chars(key, key + sizeof key, k, 16);
    if (error != std::errc()) continue;
    out.append(key, end);
    out += '\t';
    out += thumbnail;
    out += '\n';
  }
  std::error_code ec;
  std::filesystem::create_directories(cache_file_->parent_path(), ec);
  // Best effort: a cache that cannot be written is made again next time.
  (void)write_bytes_atomic(*cache_file_, out);
}

Expected<std::string> CardList::list(Store& store) {
  std::lock_guard lock(mutex_);
  reused_last_ = false;
  if (!kept_read_) read_kept_list();
  const std::string identity = notes_identity(settle_);
  if (!identity.empty() && identity == kept_identity_) {
    reused_last_ = true;
    made_last_ = 0;
    return kept_list_;
  }
  kept_identity_.clear();
  kept_list_.clear();
  if (!cache_read_) read_cache();
  std::unordered_map<std::uint64_t, std::string> next;
  std::size_t made = 0;
  std::string out = "[";
  bool first = true;
  std::string failure;

  // The thumbnail kept for strokes of this text, made when there is none.
  auto thumbnail_for = [&](std::string_view strokes_text,
                           const Json* strokes_value) -> const std::string& {
    std::uint64_t key = std::hash<std::string_view>{}(strokes_text);
    if (auto it = next.find(key); it != next.end()) return it->second;
    if (auto it = thumbnails_.find(key); it != thumbnails_.end()) {
      return next.insert(thumbnails_.extract(it)).position->second;
    }
    ++made;
    std::string thumbnail;
    if (strokes_value != nullptr) {
      thumbnail = ink_thumbnail(*strokes_value);
    } else if (auto parsed = parse_json(strokes_text)) {
      thumbnail = ink_thumbnail(*parsed);
    }
    return next.emplace(key, std::move(thumbnail)).first->second;
  };
  auto append_ink = [&](const std::string& thumbnail) {
    out += ",\"ink\":";
    if (thumbnail.empty()) {
      out += "null";
    } else {
      append_json_string(out, thumbnail);
    }
    out += '}';
  };

  Status visited = store.visit_notes([&](std::string_view text, const Json* value) {
    if (!first) out += ',';
    first = false;
    out += "{\"note\":";
    if (value == nullptr) {
      StrokesMember strokes;
      if (!text.starts_with('{') || !find_strokes(text, strokes)) {
        out += text;
        out += ",\"ink\":null}";
        return;
      }
      out += strokes.rest;
      append_ink(thumbnail_for(strokes.value, nullptr));
      return;
    }
    auto member = value->is_object() ? value->find("strokes") : value->end();
    if (member == value->end()) {
      out += value->dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ",\"ink\":null}";
      return;
    }
    Json rest = *value;
    rest.erase("strokes");
    out += rest.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string key = member->dump(-1, ' ', false, Json::error_handler_t::replace);
    append_ink(thumbnail_for(key, &*member));
  });
  if (!visited) return Failure{visited.error()};
  out += ']';
  const std::size_t dropped = thumbnails_.size();  // what was left over, unused
  thumbnails_ = std::move(next);
  made_last_ = made;
  cache_behind_ += made + dropped;
  // A big change (the first listing of a store, an import) is written at
  // once; single edits now and then, and at the end.
  if (cache_behind_ >= 64 ||
      (cache_behind_ > 0 &&
       std::chrono::steady_clock::now() - cache_written_ > std::chrono::seconds(30))) {
    write_cache();
  }
  // Kept when the file stood still while it was read.
  if (!identity.empty() && notes_identity(settle_) == identity) {
    kept_identity_ = identity;
    kept_list_ = out;
    if (kept_on_disk_ != identity &&
        (kept_on_disk_.empty() ||
         std::chrono::steady_clock::now() - kept_written_ > std::chrono::seconds(30))) {
      write_kept_list();
    }
  }
  return out;
}

std::size_t CardList::kept() const {
  std::lock_guard lock(mutex_);
  return thumbnails_.size();
}

bool CardList::reused_last() const {
  std::lock_guard lock(mutex_);
  return reused_last_;
}

std::size_t CardList::made_last() const {
  std::lock_guard lock(mutex_);
  return made_last_;
}

CardList& program_card_list() {
  static CardList list(std::filesystem::path(g_get_user_cache_dir()) / "com.paperwick.app" /
                       "thumbnails-v1");
  return list;
}

}  // namespace paperwick
