/*
 * Keeps the notes in one JSON file and the layout in another. Every public operation runs inside
 * `locked`, which serialises callers and marks the store broken once a body throws. Notes load
 * into a `NoteList`. When the file is in the exact form this code writes, each element is kept as
 * a slice of the file text and parsed no further. `write_notes` copies unchanged slices back,
 * re-serialises only changed values, writes the file atomically, and tells an optional follower
 * which elements moved and the file's identity before and after. Change events go out after the
 * lock is released, and only on success.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "geo.h"
#include "json_io.h"
#include "posix_io.h"

namespace paperwick {
namespace fs = std::filesystem;

namespace {

// Delivers the notices; a failure to deliver never changes the outcome.
void notify(EventSink& events, const std::string& source, Json ids) {
  // Each emit has its own try, so a failing first event does not stop the second.
  try {
    events.emit(kNotesChanged, Json(source));
  } catch (...) {
  }
  try {
    events.emit(kNotesChangedIds, Json::object({{"source", source}, {"ids", std::move(ids)}}));
  } catch (...) {
  }
}

// Device, inode, size, and modification and change times to the nanosecond. A change in any of
// them gives a different string.
std::string identity_of(const struct stat& st) {
  char text[200];
  std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

// The nanosecond part may be negative, and the sum is still right. From 10.9 s to 12.1 s gives 2 s
// plus -0.8 s, which is 1.2 s.
std::chrono::nanoseconds since(const struct timespec& from, const struct timespec& to) {
  return std::chrono::seconds(to.tv_sec - from.tv_sec) +
         std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

}  // namespace

// Empty when the data path is unknown or stat fails.
std::string notes_file_identity() {
  auto path = data_file_path(kNotesFile);
  if (!path) return {};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return {};
  return identity_of(st);
}

// Points into `element`, so it is valid only while that element lives unchanged.
const std::string* note_id(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Store::Store(RenameFn rename) : rename_(std::move(rename)) {}

bool Store::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void Store::follow(NotesFollower* follower) {
  std::lock_guard lock(mutex_);
  follower_ = follower;
}

// A body that returns a `Failure` leaves the store usable. A body that throws marks it broken, and
// every later locked call then fails without running.
template <class Body>
auto Store::locked(Body&& body) -> decltype(body()) {
  std::lock_guard lock(mutex_);
  if (broken_) return Failure{kPoisonedLock};
  try {
    return body();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

namespace {

// These are the exact bytes of the written form. `split_written_document` recognises a file only
// if it matches them, and `write_notes` emits them.
constexpr std::string_view kDocHead = "{\n  \"notes\": ";
constexpr std::string_view kDocTail = ",\n  \"version\": 1\n}";
constexpr std::string_view kFirstElement = "\n    ";
constexpr std::string_view kNextElement = ",\n    ";
constexpr std::string_view kArrayEnd = "\n  ]";

// The "notes" array of a notes file's text; [] when the document has another shape.
Expected<Json> notes_array(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return Failure{doc.error()};
  if (doc->is_object()) {
    auto it = doc->find("notes");
    if (it != doc->end() && it->is_array()) return std::move(*it);
  }
  return Json::array();
}

}  // namespace

// A missing file reads as an empty list.
Expected<Json> Store::load_note_values() {
  auto path = data_file_path(kNotesFile);
  if (!path) return Failure{path.error()};
  auto file = read_existing_file(*path);
  if (!file) return Failure{file.error()};
  if (!file->exists) return Json::array();
  return notes_array(file->text());
}

// stat before and after the read. The identity is recorded only when both stats match, so a file
// changed during the read gets none. The age runs from the file's change time to the moment the
// read began. A missing file gives an empty list with no identity.
Expected<Store::NoteList> Store::load_notes() {
  auto path = data_file_path(kNotesFile);
  if (!path) return Failure{path.error()};
  // The file's marks before and after: the same, they tell the file read.
  struct stat before {};
  const bool had = ::stat(path->c_str(), &before) == 0;
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME, &started);
  auto file = read_existing_file(*path);
  if (!file) return Failure{file.error()};
  NoteList list;
  if (!file->exists) return list;
  list.file = std::move(*file);
  struct stat after {};
  if (had && ::stat(path->c_str(), &after) == 0) {
    std::string identity = identity_of(before);
    if (identity == identity_of(after)) {
      list.read.identity = std::move(identity);
      list.read.age = since(before.st_ctim, started);
    }
  }
  if (split_written_document(list.file.text(), list.items)) {
    list.read_count = list.items.size();
    return list;
  }
  // Drops the elements a failed split had already collected.
  list.items.clear();

  auto doc = parse_json(list.file.text());
  if (!doc) return Failure{doc.error()};
  if (doc->is_object()) {
    auto it = doc->find("notes");
    if (it != doc->end() && it->is_array()) {
      for (Json& element : it->get_ref<Json::array_t&>()) {
        StoredNote item;
        // `origin` is the element's index in the file as read; `write_notes` passes it to the
        // follower.
        item.origin = list.items.size();
        if (const std::string* id = note_id(element)) item.id = *id;
        item.value = std::move(element);
        list.items.push_back(std::move(item));
      }
      list.read_count = list.items.size();
      return list;
    }
  }
  // Set when the document is not an object with a "notes" array. `write_notes` then keeps a backup
  // of the old text before replacing it.
  list.misshapen = true;
  return list;
}

// Takes the file apart into its elements when it is exactly in written form,
// which it is whenever this program wrote it. Then only the ids need to be
// read, and unchanged notes are copied back as they are.
bool Store::split_written_document(std::string_view t, std::vector<StoredNote>& items) {
  // A file whose array is exactly "[]" splits into no items. Any byte out of place makes the whole
  // split fail, and the caller falls back to a full parse.
  if (!t.starts_with(kDocHead) || !t.ends_with(kDocTail)) return false;
  std::size_t pos = kDocHead.size();
  const std::size_t end = t.size() - kDocTail.size();
  if (t.substr(pos, end - pos) == "[]") return true;
  if (t[pos] != '[') return false;
  ++pos;
  bool first = true;
  for (;;) {
    std::string_view sep = first ? kFirstElement : kNextElement;
    if (t.compare(pos, sep.size(), sep) != 0) return false;
    pos += sep.size();
    first = false;
    StoredNote item;
    item.as_text = true;
    item.origin = items.size();
    item.offset = pos;
    // Elements sit at depth 2: document object, "notes" array, element.
    std::size_t after = scan_canonical_json(t.substr(0, end), pos, 2, &item.id);
    if (after == std::string_view::npos) return false;
    item.length = after - pos;
    // Only objects carry an id.
    if (t[pos] != '{') item.id.reset();
    items.push_back(std::move(item));
    pos = after;
    if (t.compare(pos, kNextElement.size(), kNextElement) == 0) continue;
    // After the last element, the remaining text must be exactly `kArrayEnd`.
    return pos + kArrayEnd.size() == end && t.compare(pos, kArrayEnd.size(), kArrayEnd) == 0;
  }
}

Status Store::write_notes(const NoteList& list) {
  auto path = data_file_path(kNotesFile);
  if (!path) return Failure{path.error()};
  const std::string_view old_text = list.file.text();
  // If the backup cannot be made, nothing is written.
  if (list.misshapen) {
    if (auto kept = keep_backup_copy(*path, old_text); !kept) return kept;
  }
  // The document {"notes": [...], "version": 1} by the writing rules, as
  // pieces: unchanged notes that were neighbours in the old file go out as
  // one stretch of it, the others are written afresh.
  std::vector<std::string_view> pieces;
  // Owns the freshly written texts, so the views in `pieces` stay valid until the write is done.
  std::vector<std::unique_ptr<std::string>> written;
  // Each element's text as it goes out, for the follower.
  std::vector<std::string_view> texts;
  if (follower_ != nullptr) texts.reserve(list.items.size());
  pieces.push_back(kDocHead);
  if (list.items.empty()) {
    pieces.push_back("[]");
  } else {
    pieces.push_back("[");
    const StoredNote* previous = nullptr;
    for (const StoredNote& item : list.items) {
      std::string_view sep = previous == nullptr ? kFirstElement : kNextElement;
      if (follower_ != nullptr) {
        texts.push_back(item.as_text ? old_text.substr(item.offset, item.length)
                                     : std::string_view());
      }
      if (item.as_text) {
        // Trace: an unchanged item at offset 30 with length 100 followed by one at offset 136 (30
        // + 100 + the 6 bytes of `kNextElement`) turns into one view of 206 bytes.
        if (previous != nullptr && previous->as_text &&
            previous->offset + previous->length + sep.size() == item.offset) {
          // The separator before it in the old file is this one too.
          std::string_view& stretch = pieces.back();
          stretch = std::string_view(stretch.data(), stretch.size() + sep.size() + item.length);
        } else {
          pieces.push_back(sep);
          pieces.push_back(old_text.substr(item.offset, item.length));
        }
      } else {
        auto text = std::make_unique<std::string>();
        try {
          append_json(*text, item.value, 2);
        } catch (const JsonWriteError& e) {
          return Failure{e.what()};
        }
        pieces.push_back(sep);
        pieces.push_back(*text);
        // Replaces the empty view pushed above with the new text.
        if (follower_ != nullptr) texts.back() = *text;
        written.push_back(std::move(text));
      }
      previous = &item;
    }
    pieces.push_back(kArrayEnd);
  }
  pieces.push_back(kDocTail);
  // Without a follower, the file is written and nothing more is measured.
  if (follower_ == nullptr) return write_pieces_atomic(*path, pieces, rename_);

  // The new file as it was just before it took the note file's place.
  struct stat made {};
  bool made_known = false;
  // Records the temporary file's stat just before the rename, to tell later whether the notes file
  // is still the one written.
  RenameFn rename = [&](const fs::path& from, const fs::path& to) {
    made_known = ::stat(from.c_str(), &made) == 0;
    return rename_(from, to);
  };
  if (Status done = write_pieces_atomic(*path, pieces, rename); !done) return done;
  NotesRewrite rewrite;
  rewrite.before = list.read;
  rewrite.before_count = list.read_count;
  // Still the file written, unless someone replaced or wrote it since.
  struct stat now {};
  // If another writer replaced the file since, `after` stays empty.
  if (made_known && ::stat(path->c_str(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino && now.st_size == made.st_size &&
      now.st_mtim.tv_sec == made.st_mtim.tv_sec && now.st_mtim.tv_nsec == made.st_mtim.tv_nsec) {
    rewrite.after = identity_of(now);
  }
  rewrite.elements.reserve(list.items.size());
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const StoredNote& item = list.items[i];
    // New or changed elements carry npos as their origin.
    rewrite.elements.push_back({item.as_text ? item.origin : std::string_view::npos, texts[i]});
  }
  // An exception from the follower is swallowed, because the file is already written.
  try {
    follower_->notes_rewritten(rewrite);
  } catch (...) {
  }
  return ok_status();
}

// Any read or parse failure, or a document that is not an object, yields an empty layout.
Json Store::load_layout() {
  auto path = data_file_path(kLayoutFile);
  if (!path) return Json::object();
  auto file = read_existing_file(*path);
  if (!file || !file->exists) return Json::object();
  auto doc = parse_json(file->text());
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

Status Store::write_layout(const Json& layout) {
  auto path = data_file_path(kLayoutFile);
  if (!path) return Failure{path.error()};
  return write_json_atomic(*path, layout, rename_);
}

Expected<Json> Store::list_notes() {
  return locked([&]() -> Expected<Json> { return load_note_values(); });
}

// For a file in written form, the array's text is returned straight from the file, without
// parsing.
Expected<std::string> Store::list_notes_text() {
  return locked([&]() -> Expected<std::string> {
    auto path = data_file_path(kNotesFile);
    if (!path) return Failure{path.error()};
    auto file = read_existing_file(*path);
    if (!file) return Failure{file.error()};
    if (!file->exists) return std::string("[]");
    std::string_view t = file->text();
    std::vector<StoredNote> items;
    if (split_written_document(t, items)) {
      return std::string(t.substr(kDocHead.size(), t.size() - kDocHead.size() - kDocTail.size()));
    }
    auto notes = notes_array(t);
    if (!notes) return Failure{notes.error()};
    return to_json_text(*notes);
  });
}

// Each element arrives either as raw text with a null value, or as an empty view with its parsed
// value.
Status Store::visit_notes(const NoteVisitor& visit, NotesRead* read) {
  return locked([&]() -> Status {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    if (read != nullptr) *read = list->read;
    const std::string_view text = list->file.text();
    for (const StoredNote& item : list->items) {
      if (item.as_text) {
        visit(text.substr(item.offset, item.length), nullptr);
      } else {
        visit({}, &item.value);
      }
    }
    return ok_status();
  });
}

// Replaces only the first element with the same id. Any later duplicates stay as they are.
Status Store::upsert_note(const Json& note, const std::optional<std::string>& source,
                          EventSink& events) {
  Status done = locked([&]() -> Status {
    const std::string* id = note_id(note);
    if (id == nullptr) return Failure{kNoteHasNoId};
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    StoredNote fresh;
    fresh.id = *id;
    fresh.value = note;
    auto same = std::find_if(list->items.begin(), list->items.end(),
                             [&](const StoredNote& item) { return item.id == *id; });
    if (same != list->items.end()) {
      *same = std::move(fresh);
    } else {
      list->items.push_back(std::move(fresh));
    }
    return write_notes(*list);
  });
  // `note_id(note)` is non-null here, since the body failed on a missing id.
  if (done) notify(events, source.value_or(""), Json::array({*note_id(note)}));
  return done;
}

// Every note's id is checked before the file is touched, so one bad note writes nothing. When the
// input repeats an id, the later note wins: the first occurrence records its new index in
// `places`, and the second overwrites that slot.
Status Store::upsert_notes(const Json& notes, const std::optional<std::string>& source,
                           EventSink& events) {
  if (!notes.is_array()) return Failure{kNotesNotArray};
  for (const Json& note : notes) {
    if (note_id(note) == nullptr) return Failure{kNoteHasNoId};
  }
  Status done = locked([&]() -> Status {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    // Where each id stands now: its first element, as a save looks it up.
    std::unordered_map<std::string, std::size_t> places;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      if (list->items[i].id) places.try_emplace(*list->items[i].id, i);
    }
    for (const Json& note : notes) {
      const std::string& id = *note_id(note);
      StoredNote fresh;
      fresh.id = id;
      fresh.value = note;
      auto [place, added] = places.try_emplace(id, list->items.size());
      if (added) {
        list->items.push_back(std::move(fresh));
      } else {
        list->items[place->second] = std::move(fresh);
      }
    }
    return write_notes(*list);
  });
  // The ids are listed once each, in the order they first appear in the input.
  if (done) {
    Json ids = Json::array();
    std::unordered_set<std::string> seen;
    for (const Json& note : notes) {
      const std::string& id = *note_id(note);
      if (seen.insert(id).second) ids.push_back(id);
    }
    notify(events, source.value_or(""), std::move(ids));
  }
  return done;
}

// Gives the first element with that id, or the text "null" when none matches.
Expected<std::string> Store::get_note_text(const std::string& id) {
  return locked([&]() -> Expected<std::string> {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    for (const StoredNote& item : list->items) {
      if (item.id != id) continue;
      if (item.as_text) return std::string(list->file.text().substr(item.offset, item.length));
      return to_json_text(item.value);
    }
    return std::string("null");
  });
}

// Removes every element with that id, then drops its layout entry. The note's window is closed and
// the event sent only after the lock is released.
Status Store::delete_note(const std::string& id, EventSink& events, WindowRegistry& windows) {
  Status done = locked([&]() -> Status {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    std::erase_if(list->items, [&](const StoredNote& item) { return item.id == id; });
    if (auto written = write_notes(*list); !written) return written;
    Json layout = load_layout();
    // The result of the layout write is ignored, and the deletion stands either way.
    if (layout.erase(id) > 0) write_layout(layout);  // best effort
    return ok_status();
  });
  if (done) {
    try {
      windows.destroy_window(note_window_label(id));
    } catch (...) {
    }
    notify(events, "", Json::array({id}));
  }
  return done;
}

Expected<Json> Store::get_layout() {
  return locked([&]() -> Expected<Json> { return load_layout(); });
}

// Reads, changes and rewrites the whole layout file under the lock.
Status Store::set_layout_entry(const std::string& id, Json entry) {
  return locked([&]() -> Status {
    Json layout = load_layout();
    layout[id] = std::move(entry);
    return write_layout(layout);
  });
}

// The backup is named "<target>.bak-YYYYMMDDTHHMMSSZ", then "-2", "-3" and so on. O_EXCL means an
// existing file is never overwritten. After attempt 1000 the error is returned.
Status keep_backup_copy(const fs::path& target, std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = target.string() + ".bak-" + stamp;
  for (int attempt = 1;; ++attempt) {
    std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      return Failure{system_error_text(errno)};
    }
    int error = write_all(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // A failed write, fsync or close removes the partial backup.
    if (error != 0) {
      ::unlink(name.c_str());
      return Failure{system_error_text(error)};
    }
    return ok_status();
  }
}

}  // namespace paperwick
