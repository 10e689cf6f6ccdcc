#include "cards.h"

#include <simdjson.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "data_files.h"
#include "json_io.h"
#include "store.h"

namespace paperwick {
namespace {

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

// What a stroke without a colour is drawn in: the ink layer's first colour.
constexpr std::string_view kDefaultInkColor = "#1d2433";

// A stroke the ink layer draws: a finite size, points that each start with
// three finite numbers (x, y, pressure), and a colour text or none (then it
// is drawn in the default colour). tests/fixtures/ink-strokes.json holds the
// ink layer and this reading to the same strokes.
struct InkStroke {
  std::string color;
  double size = 0;
  std::vector<std::array<double, 3>> points;
};

// The strokes of a "strokes" value's text that the ink layer draws, in
// order, read with simdjson, which reads the points of a big store several
// times faster than building them as values. A repeated key keeps its last
// value, as the JSON reader does; nothing when it cannot read the text. Only
// what it reads is checked: the text must be valid JSON, as the store's
// written form is.
std::optional<std::vector<InkStroke>> drawable_strokes_of_text(std::string_view text) {
  namespace od = simdjson::ondemand;
  thread_local od::parser parser;
  thread_local std::string padded;
  padded.assign(text);
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(padded.data(), text.size(), padded.capacity()))
          .get(doc))
    return std::nullopt;
  od::json_type type;
  if (doc.type().get(type)) return std::nullopt;
  std::vector<InkStroke> out;
  if (type != od::json_type::array) return out;
  od::array strokes;
  if (doc.get_array().get(strokes)) return std::nullopt;
  // A finite number, when `v` is one.
  auto number = [](od::value v, double& out) -> std::optional<bool> {
    od::json_type t;
    if (v.type().get(t)) return std::nullopt;
    if (t != od::json_type::number) return false;
    if (v.get_double().get(out)) return std::nullopt;
    return std::isfinite(out);
  };
  for (auto element : strokes) {
    od::value stroke;
    if (element.get(stroke)) return std::nullopt;
    if (stroke.type().get(type)) return std::nullopt;
    if (type != od::json_type::object) continue;
    od::object members;
    if (stroke.get_object().get(members)) return std::nullopt;
    InkStroke kept;
    std::optional<bool> color_is_text;  // none: no colour
    bool has_size = false;
    bool has_points = false;
    for (auto member : members) {
      std::string_view key;
      if (member.unescaped_key().get(key)) return std::nullopt;
      od::value v;
      if (member.value().get(v)) return std::nullopt;
      if (key == "color") {
        if (v.type().get(type)) return std::nullopt;
        color_is_text = type == od::json_type::string;
        if (!*color_is_text) continue;
        std::string_view color;
        if (v.get_string().get(color)) return std::nullopt;
        kept.color.assign(color);
      } else if (key == "size") {
        auto finite = number(v, kept.size);
        if (!finite) return std::nullopt;
        has_size = *finite;
      } else if (key == "points") {
        kept.points.clear();
        if (v.type().get(type)) return std::nullopt;
        has_points = type == od::json_type::array;
        if (!has_points) continue;
        od::array points;
        if (v.get_array().get(points)) return std::nullopt;
        for (auto item : points) {
          od::value p;
          if (item.get(p)) return std::nullopt;
          if (p.type().get(type)) return std::nullopt;
          if (type != od::json_type::array) {
            has_points = false;
            break;
          }
          od::array xyz;
          if (p.get_array().get(xyz)) return std::nullopt;
          std::array<double, 3> point{};
          std::size_t n = 0;
          for (auto coordinate : xyz) {
            od::value c;
            if (coordinate.get(c)) return std::nullopt;
            auto finite = number(c, point[n]);
            if (!finite) return std::nullopt;
            if (!*finite) break;
            if (++n == 3) break;
          }
          if (n < 3) {
            has_points = false;
            break;
          }
          kept.points.push_back(point);
        }
      }
    }
    if (color_is_text.value_or(true) && has_size && has_points) {
      if (!color_is_text) kept.color = kDefaultInkColor;
      out.push_back(std::move(kept));
    }
  }
  return out;
}

std::string thumbnail_of(const std::vector<InkStroke>& kept) {
  if (kept.empty()) return {};
  double max_x = 1;
  double max_y = 1;
  for (const InkStroke& stroke : kept) {
    for (const auto& p : stroke.points) {
      max_x = std::max(max_x, p[0]);
      max_y = std::max(max_y, p[1]);
    }
  }
  const double scale =
      std::min({1.0, kThumbnailWidth / (max_x + 8), kThumbnailHeight / (max_y + 8)});
  // A pixel and a half of the thumbnail, in the note's own units.
  const double step = 1.5 / scale;
  std::string out = "{\"scale\":";
  append_json_double(out, scale);
  out += ",\"strokes\":[";
  bool first_stroke = true;
  for (const InkStroke& stroke : kept) {
    if (!first_stroke) out += ',';
    first_stroke = false;
    out += "{\"color\":";
    append_json_string(out, stroke.color);
    out += ",\"size\":";
    append_json_double(out, stroke.size);
    out += ",\"points\":[";
    const std::size_t n = stroke.points.size();
    double last_x = 0;
    double last_y = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [x, y, pressure] = stroke.points[i];
      bool edge = i == 0 || i + 1 == n;
      if (!edge && std::hypot(x - last_x, y - last_y) < step) continue;
      if (i > 0) out += ',';
      append_point(out, x, y, pressure);
      last_x = x;
      last_y = y;
    }
    out += "]}";
  }
  out += "]}";
  return out;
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

// The kept list's file: "paperwick cards 1 <hash of the list> <identity>\n"
// and the list. A file whose list does not give its hash counts as empty.
constexpr std::string_view kListHead = "paperwick cards 1 ";

std::string hash_text(std::string_view text) {
  char out[32];
  auto [end, error] = std::to_chars(out, out + sizeof out, std::hash<std::string_view>{}(text), 16);
  return error == std::errc() ? std::string(out, end) : std::string();
}

// `text` compressed as gzip, quickly rather than small (as the bridge
// compresses large answers); empty when it cannot be.
std::string gzip_text(std::string_view text) {
  if (text.size() > std::numeric_limits<uInt>::max()) return {};
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return {};
  out.resize(z.total_out);
  return out;
}

// The top-level elements of a JSON array's text (one this list made, so
// valid JSON), as offsets and lengths; false when it is not such an array.
template <class Span>
bool split_array(std::string_view t, std::vector<Span>& spans) {
  spans.clear();
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  if (t.size() == 2) return true;
  std::size_t start = 1;
  int depth = 0;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    switch (t[i]) {
      case '"':
        // To the closing quote: past every escaped character.
        for (++i; i < t.size() && t[i] != '"'; ++i) {
          if (t[i] == '\\') ++i;
        }
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth < 0) return false;
        break;
      case ',':
        if (depth == 0) {
          spans.emplace_back();
          spans.back().offset = start;
          spans.back().length = i - start;
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  if (depth != 0 || start >= t.size() - 1) return false;
  spans.emplace_back();
  spans.back().offset = start;
  spans.back().length = t.size() - 1 - start;
  return true;
}

// Every card of a list starts with its note and ends with its thumbnail.
constexpr std::string_view kCardHead = "{\"note\":";
constexpr std::string_view kInkMember = ",\"ink\":";
constexpr std::string_view kBareEnd = "}";
constexpr std::string_view kBareInkedEnd = ",\"inked\":true}";

// `text` read with simdjson, checked whole; false when it is not JSON. The
// value lasts until the next reading on this thread.
bool read_json_text(std::string_view text, simdjson::dom::element& out) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(text);
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return !parser.parse(padded.data(), text.size(), false).get(out);
}

// The id of a note, as note_id reads it from the value: the last member
// "id" of an object, when it is a string.
std::optional<std::string> id_of(simdjson::dom::element note) {
  std::optional<std::string> id;
  simdjson::dom::object members;
  if (note.get_object().get(members)) return id;
  for (auto member : members) {
    if (member.key != "id") continue;
    std::string_view value;
    if (member.value.get_string().get(value)) {
      id.reset();
    } else {
      id.emplace(value);
    }
  }
  return id;
}

// The same from the note's JSON text; false when the text is not JSON.
bool note_id_of_text(std::string_view text, std::optional<std::string>& id) {
  simdjson::dom::element note;
  if (!read_json_text(text, note)) return false;
  id = id_of(note);
  return true;
}

// Tells what a list's card holds (its "ink" member, whether that is a
// thumbnail, its note's id) from the card's text; false when the card is not
// one this list makes: {"note":<note>,"ink":<a JSON string or null>}.
template <class Card>
bool tell_card(std::string_view card, Card& out) {
  if (!card.starts_with(kCardHead)) return false;
  simdjson::dom::element read;
  simdjson::dom::object members;
  if (!read_json_text(card, read) || read.get_object().get(members) || members.size() != 2)
    return false;
  simdjson::dom::element note;
  simdjson::dom::element ink;
  if (members.at_key("note").get(note) || members.at_key("ink").get(ink)) return false;
  std::string_view thumbnail;
  if (!ink.is_null() && ink.get_string().get(thumbnail)) return false;
  // The card is JSON whose last member is "ink", and no string holds the
  // text of that member unescaped: its last occurrence is that member.
  std::size_t at = card.rfind(kInkMember);
  if (at == std::string_view::npos || at < kCardHead.size() || !card.ends_with('}')) return false;
  const std::string_view value = card.substr(at + kInkMember.size());
  if (!value.starts_with(ink.is_null() ? 'n' : '"')) return false;
  std::optional<std::string> id = id_of(note);
  out.ink = at;
  out.inked = !thumbnail.empty();
  out.has_id = id.has_value();
  out.id = id ? std::move(*id) : std::string();
  return true;
}

}  // namespace

std::string ink_thumbnail(const Json& strokes) {
  if (!strokes.is_array()) return {};
  return ink_thumbnail_of_text(strokes.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string ink_thumbnail_of_text(std::string_view strokes) {
  auto read = drawable_strokes_of_text(strokes);
  return read ? thumbnail_of(*read) : std::string();
}

// Makes cards, one after another, into a list's text.
class CardList::Builder {
 public:
  // A whole list keeps only the thumbnails it used; a list made from an
  // earlier one adds to those kept.
  Builder(CardList& owner, bool whole) : owner_(owner), whole_(whole) {
    if (!owner_.cache_read_) owner_.read_cache();
  }

  // A stored element in written form.
  void add_text(std::string_view text) {
    begin();
    StrokesMember strokes;
    std::string_view note = text;
    if (!text.starts_with('{') || !find_strokes(text, strokes)) {
      out_ += text;
      append_ink({});
    } else {
      note = strokes.rest;
      out_ += strokes.rest;
      append_ink(thumbnail_for(strokes.value));
    }
    if (note.starts_with('{')) {
      std::optional<std::string> id;
      // The store read the file: its elements are valid JSON.
      if (note_id_of_text(note, id) && id) set_id(std::move(*id));
    }
    end();
  }

  // A stored element read as a value.
  void add_value(const Json& value) {
    begin();
    auto member = value.is_object() ? value.find("strokes") : value.end();
    if (member == value.end()) {
      out_ += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      append_ink({});
    } else {
      Json rest = value;
      rest.erase("strokes");
      out_ += rest.dump(-1, ' ', false, Json::error_handler_t::replace);
      append_ink(thumbnail_for(member->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    if (const std::string* id = note_id(value)) set_id(*id);
    end();
  }

  // A card made before.
  void add_card(std::string_view card, const Card& told) {
    if (!cards_.empty()) out_ += ',';
    cards_.push_back(told);
    cards_.back().offset = out_.size();
    cards_.back().length = card.size();
    out_ += card;
  }

  // The list's text and its cards; the thumbnails go to the owner.
  std::string finish(std::vector<Card>& cards) {
    out_ += ']';
    std::size_t dropped = 0;
    if (whole_) {
      dropped = owner_.thumbnails_.size();  // what was left over, unused
      owner_.thumbnails_ = std::move(next_);
    } else {
      owner_.thumbnails_.merge(next_);
    }
    owner_.made_last_ = made_;
    owner_.cache_behind_ += made_ + dropped;
    // A big change (the first listing of a store, an import) is written at
    // once; single edits now and then, and at the end.
    if (owner_.cache_behind_ >= 64 ||
        (owner_.cache_behind_ > 0 &&
         std::chrono::steady_clock::now() - owner_.cache_written_ > std::chrono::seconds(30))) {
      owner_.write_cache();
    }
    cards = std::move(cards_);
    return std::move(out_);
  }

 private:
  void begin() {
    if (!cards_.empty()) out_ += ',';
    cards_.emplace_back();
    cards_.back().offset = out_.size();
    out_ += kCardHead;
  }
  void end() { cards_.back().length = out_.size() - cards_.back().offset; }
  void set_id(std::string id) {
    cards_.back().has_id = true;
    cards_.back().id = std::move(id);
  }

  // The thumbnail kept for strokes of this text, made when there is none.
  const std::string& thumbnail_for(std::string_view strokes_text) {
    std::uint64_t key = std::hash<std::string_view>{}(strokes_text);
    if (auto it = next_.find(key); it != next_.end()) return it->second;
    auto& kept = owner_.thumbnails_;
    if (auto it = kept.find(key); it != kept.end()) {
      return next_.insert(kept.extract(it)).position->second;
    }
    ++made_;
    return next_.emplace(key, ink_thumbnail_of_text(strokes_text)).first->second;
  }

  void append_ink(std::string_view thumbnail) {
    cards_.back().ink = out_.size() - cards_.back().offset;
    cards_.back().inked = !thumbnail.empty();
    out_ += kInkMember;
    if (thumbnail.empty()) {
      out_ += "null";
    } else {
      append_json_string(out_, thumbnail);
    }
    out_ += '}';
  }

  CardList& owner_;
  bool whole_;
  std::string out_ = "[";
  std::vector<Card> cards_;
  std::unordered_map<std::uint64_t, std::string> next_;
  std::size_t made_ = 0;
};

CardList::CardList(std::optional<std::filesystem::path> cache_file,
                   std::chrono::milliseconds settle)
    : cache_file_(std::move(cache_file)),
      settle_(settle),
      list_writer_(cache_file_ ? std::optional(cache_file_->parent_path() / "cards-v1")
                               : std::nullopt) {}

CardList::~CardList() {
  std::lock_guard lock(mutex_);
  if (cache_behind_ > 0) write_cache();
  if (kept_trusted_ && !kept_identity_.empty()) list_writer_.write(kept_identity_, kept_list_);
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
  std::vector<Card> cards;
  if (!split_array(list, cards)) return;
  for (Card& card : cards) {
    if (!tell_card(list.substr(card.offset, card.length), card)) return;
  }
  std::string identity(t.substr(space + 1, end - space - 1));
  list_writer_.read_as(identity);
  keep(identity, std::string(list), std::move(cards), true, false);
}

CardList::ListWriter::ListWriter(std::optional<std::filesystem::path> file)
    : file_(std::move(file)) {}

CardList::ListWriter::~ListWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CardList::ListWriter::read_as(const std::string& identity) {
  std::lock_guard lock(mutex_);
  on_disk_ = identity;
}

void CardList::ListWriter::write(const std::string& identity,
                                 std::shared_ptr<const std::string> list) {
  if (!file_) return;
  {
    std::lock_guard lock(mutex_);
    if (identity == on_disk_ && !pending_) return;
    if (identity == pending_identity_ && pending_) return;
    pending_identity_ = identity;
    pending_ = std::move(list);
    due_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void CardList::ListWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!pending_) {
      if (stopping_) return;
      wake_.wait(lock);
      continue;
    }
    if (!stopping_ && std::chrono::steady_clock::now() < due_) {
      wake_.wait_until(lock, due_);
      continue;
    }
    std::string identity = std::move(pending_identity_);
    std::shared_ptr<const std::string> list = std::move(pending_);
    pending_identity_.clear();
    pending_.reset();
    lock.unlock();
    std::string head = std::string(kListHead) + hash_text(*list) + " " + identity + "\n";
    const std::string_view pieces[] = {head, *list};
    std::error_code ec;
    std::filesystem::create_directories(file_->parent_path(), ec);
    // Best effort, like the thumbnails: without it the next run reads the notes.
    const bool written = write_pieces_atomic(*file_, pieces).ok();
    lock.lock();
    if (written) on_disk_ = identity;
  }
}

void CardList::keep(const std::string& identity, std::string list, std::vector<Card> cards,
                    bool trusted, bool answered) {
  kept_identity_ = identity;
  kept_list_ = std::make_shared<const std::string>(std::move(list));
  kept_ids_.clear();
  kept_ids_made_ = false;
  kept_cards_ = std::move(cards);
  kept_gzipped_.reset();
  kept_bare_.reset();
  kept_bare_gzipped_.reset();
  kept_trusted_ = trusted;
  kept_answered_ = answered;
  // Only a list known to be that file's goes to disk, after the file itself.
  if (trusted) list_writer_.write(kept_identity_, kept_list_);
}

void CardList::forget_kept() {
  kept_identity_.clear();
  kept_list_.reset();
  kept_ids_.clear();
  kept_ids_made_ = false;
  kept_cards_.clear();
  kept_gzipped_.reset();
  kept_bare_.reset();
  kept_bare_gzipped_.reset();
  kept_trusted_ = false;
  kept_answered_ = false;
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

Expected<std::string> CardList::list(Store& store, bool thumbnails) {
  return read(store, true, false, thumbnails).transform([](Packed&& p) {
    return std::move(p.text);
  });
}

Expected<CardList::Packed> CardList::list_packed(Store& store, bool thumbnails) {
  return read(store, true, true, thumbnails);
}

void CardList::prepare(Store& store) { (void)read(store, false, true, true); }

namespace {
// Smaller answers travel as they are.
constexpr std::size_t kPackFrom = 64 * 1024;

std::shared_ptr<const std::string> packed_when_large(const std::string& text) {
  if (text.size() < kPackFrom) return nullptr;
  std::string packed = gzip_text(text);
  if (packed.empty()) return nullptr;
  return std::make_shared<const std::string>(std::move(packed));
}
}  // namespace

std::shared_ptr<const std::string> CardList::kept_gzipped() {
  if (!kept_gzipped_ && kept_list_) kept_gzipped_ = packed_when_large(*kept_list_);
  return kept_gzipped_;
}

void CardList::append_bare(std::string& out, const Card& card) const {
  out.append(*kept_list_, card.offset, card.ink);
  out += card.inked ? kBareInkedEnd : kBareEnd;
}

std::shared_ptr<const std::string> CardList::kept_bare() {
  if (!kept_bare_ && kept_list_) {
    std::size_t size = 2 + kept_cards_.size() * (1 + kBareInkedEnd.size());
    for (const Card& card : kept_cards_) size += card.ink;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const Card& card : kept_cards_) {
      if (out.size() > 1) out += ',';
      append_bare(out, card);
    }
    out += ']';
    kept_bare_ = std::make_shared<const std::string>(std::move(out));
  }
  return kept_bare_;
}

std::shared_ptr<const std::string> CardList::kept_bare_gzipped() {
  if (!kept_bare_gzipped_ && kept_bare()) kept_bare_gzipped_ = packed_when_large(*kept_bare_);
  return kept_bare_gzipped_;
}

const CardList::IdIndex& CardList::kept_ids() {
  if (!kept_ids_made_) {
    kept_ids_.clear();
    kept_ids_.reserve(kept_cards_.size());
    for (std::size_t i = 0; i < kept_cards_.size(); ++i) {
      if (kept_cards_[i].has_id) kept_ids_.emplace(kept_cards_[i].id, i);
    }
    kept_ids_made_ = true;
  }
  return kept_ids_;
}

Status CardList::refresh(Store& store, std::unique_lock<std::mutex>& lock) {
  reused_last_ = false;
  if (!kept_read_) read_kept_list();
  if (!kept_identity_.empty() && (kept_trusted_ || !kept_answered_) &&
      notes_file_identity() == kept_identity_) {
    reused_last_ = true;
    made_last_ = 0;
    return ok_status();
  }
  // The list is taken under the store's lock, as a rewrite takes it, so
  // that the two never wait for each other: from the first element on.
  lock.unlock();
  std::optional<Builder> builder;
  auto start = [&] {
    if (lock.owns_lock()) return;
    lock.lock();
    builder.emplace(*this, true);
  };
  NotesRead read;
  Status visited = store.visit_notes(
      [&](std::string_view text, const Json* value) {
        start();
        if (value == nullptr) {
          builder->add_text(text);
        } else {
          builder->add_value(*value);
        }
      },
      &read);
  start();
  ++reads_;
  if (!visited) return visited;
  std::vector<Card> cards;
  std::string out = builder->finish(cards);
  // A file that could not be told apart (none, or changed while it was
  // read) gives a list for this question only.
  const bool trusted = !read.identity.empty() && read.age >= settle_;
  keep(read.identity, std::move(out), std::move(cards), trusted, false);
  return ok_status();
}

Expected<CardList::Packed> CardList::read(Store& store, bool answer, bool pack, bool thumbnails) {
  std::lock_guard reading(reading_);
  std::unique_lock lock(mutex_);
  // Reading ahead is for the first question only.
  if (!answer && (reads_ > 0 || asked_)) return Packed{};
  if (answer) asked_ = true;
  if (Status done = refresh(store, lock); !done) return Failure{done.error()};
  Packed packed;
  if (!answer) {
    // Ready for the board's first questions: the bare list, then the
    // thumbnails of the cards it shows. The whole list's gzip text, which
    // the board no longer asks for first, is made when asked.
    if (pack) kept_bare_gzipped();
    kept_ids();
    return packed;
  }
  kept_answered_ = true;
  if (thumbnails) {
    if (pack) packed.gzipped = kept_gzipped();
    packed.text = *kept_list_;
  } else {
    if (pack) packed.gzipped = kept_bare_gzipped();
    packed.text = *kept_bare();
  }
  return packed;
}

Expected<std::string> CardList::picked(Store& store, const Pick& pick) {
  std::lock_guard reading(reading_);
  std::unique_lock lock(mutex_);
  asked_ = true;
  if (Status done = refresh(store, lock); !done) return Failure{done.error()};
  kept_answered_ = true;
  return pick(kept_ids());
}

Expected<std::string> CardList::cards_of(Store& store, const std::unordered_set<std::string>& ids,
                                         bool thumbnails) {
  return picked(store, [&](const IdIndex& by_id) {
    std::vector<std::size_t> chosen;
    for (const std::string& id : ids) {
      auto [from, to] = by_id.equal_range(id);
      for (; from != to; ++from) chosen.push_back(from->second);
    }
    std::sort(chosen.begin(), chosen.end());
    std::string out = "[";
    for (std::size_t i : chosen) {
      if (out.size() > 1) out += ',';
      const Card& card = kept_cards_[i];
      if (thumbnails) {
        out.append(*kept_list_, card.offset, card.length);
      } else {
        append_bare(out, card);
      }
    }
    out += ']';
    return out;
  });
}

Expected<std::string> CardList::thumbnails_of(Store& store, const std::vector<std::string>& ids) {
  return picked(store, [&](const IdIndex& by_id) {
    std::unordered_set<std::string_view> answered;
    std::string out = "{";
    for (const std::string& id : ids) {
      if (!answered.insert(id).second) continue;
      auto [from, to] = by_id.equal_range(id);
      if (from == to) continue;
      std::size_t first = from->second;
      for (; from != to; ++from) first = std::min(first, from->second);
      const Card& card = kept_cards_[first];
      if (!card.inked) continue;
      if (out.size() > 1) out += ',';
      append_json_string(out, id);
      out += ':';
      // The thumbnail's JSON string as the card carries it.
      const std::size_t at = card.offset + card.ink + kInkMember.size();
      out.append(*kept_list_, at, card.offset + card.length - 1 - at);
    }
    out += '}';
    return out;
  });
}

void CardList::notes_rewritten(const NotesRewrite& rewrite) {
  std::lock_guard lock(mutex_);
  try {
    if (!kept_read_) read_kept_list();
    // The cards of the file read are those kept when it is the file the list
    // was made from.
    const bool from_kept = kept_trusted_ && !kept_identity_.empty() &&
                           rewrite.before.identity == kept_identity_ && kept_list_ &&
                           kept_cards_.size() == rewrite.before_count;
    Builder builder(*this, !from_kept);
    for (const NotesRewrite::Element& element : rewrite.elements) {
      if (from_kept && element.origin < kept_cards_.size()) {
        const Card& card = kept_cards_[element.origin];
        builder.add_card(std::string_view(*kept_list_).substr(card.offset, card.length), card);
      } else {
        builder.add_text(element.text);
      }
    }
    std::vector<Card> cards;
    std::string out = builder.finish(cards);
    if (rewrite.after.empty()) {
      forget_kept();
      return;
    }
    keep(rewrite.after, std::move(out), std::move(cards), true, false);
  } catch (...) {
    forget_kept();
  }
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

std::size_t CardList::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

CardListReadAhead::CardListReadAhead(CardList& list, Store& store) {
  store.follow(&list);
  thread_ = std::thread([&list, &store] { list.prepare(store); });
}

CardListReadAhead::~CardListReadAhead() { thread_.join(); }

}  // namespace paperwick
