// The note store ("notes.json") and the layout store ("layout.json"), both
// guarded by the one Store lock. Nothing of either file is kept in memory:
// every operation reads the file again under the lock and replaces it whole
// through a temporary sibling and a rename.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract.h"
#include "data_files.h"
#include "interfaces.h"
#include "result.h"

namespace paperwick {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kNoteHasNoId = "note has no id";
inline constexpr const char* kNotesFile = "notes.json";
inline constexpr const char* kLayoutFile = "layout.json";
inline constexpr const char* kNotesChanged = event::kNotesChanged;
inline constexpr const char* kNotesChangedIds = event::kNotesChangedIds;
inline constexpr const char* kNotesNotArray = "notes is not an array";

// The id of a stored element: its member "id" when it is an object whose "id"
// is a string; nothing otherwise.
const std::string* note_id(const Json& element);

// The note file as the file system tells it apart from any other state of it:
// its device, inode, size, and times of modification and of change, as text.
// The change time moves with every write, and nothing can set it back. Empty
// when there is no file or it cannot be told.
std::string notes_file_identity();

// The note file as a reading found it.
struct NotesRead {
  // Its identity, the same before and after the reading; empty when there
  // was no file, or it changed while it was read.
  std::string identity;
  // How long before the reading began the file last changed. Within one tick
  // of the file system's clock a later change could leave every mark the
  // same, so only what was read well after the last change can be told apart
  // from anything written after it by its identity alone.
  std::chrono::nanoseconds age{0};
};

// What one rewrite of the note file put there, for whoever keeps something
// made from the notes (the board's card list), told under the store's lock
// so that it comes between this write and the next.
struct NotesRewrite {
  struct Element {
    // Its place in the file the rewrite read, when it is that element's text
    // unchanged; npos when it was written afresh.
    std::size_t origin = std::string_view::npos;
    // Its text as it now stands in the file.
    std::string_view text;
  };
  // The file the rewrite read (identity empty when none or not told).
  NotesRead before;
  std::size_t before_count = 0;
  // The identity of the file written; empty when it cannot be told, as when
  // someone else replaced it straight after.
  std::string after;
  // Every element of the new file, in order. The texts last only as long as
  // the call.
  std::vector<Element> elements;
};

class NotesFollower {
 public:
  virtual ~NotesFollower() = default;
  // Must not call back into the store. Anything it throws is ignored: the
  // file is written by then.
  virtual void notes_rewritten(const NotesRewrite& rewrite) = 0;
};

class Store {
 public:
  explicit Store(RenameFn rename = system_rename);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The "notes" array as stored.
  Expected<Json> list_notes();
  // The same array as JSON text. A file in written form is answered from its
  // own text, without building the notes as values and writing them again.
  Expected<std::string> list_notes_text();
  // Calls `visit` for every stored element in order, under the lock: with the
  // element's text when the file is in written form (`value` is then null),
  // otherwise with the element as a value (`text` is then empty). Fails as
  // list_notes does.
  using NoteVisitor = std::function<void(std::string_view text, const Json* value)>;
  // `read`, when given, is told what file was read.
  Status visit_notes(const NoteVisitor& visit, NotesRead* read = nullptr);
  // Replaces the first stored note with the same id in place, or appends the
  // note. Sends notes-changed with `source` ("" when none) after the lock is
  // released. Quick capture calls this directly.
  Status upsert_note(const Json& note, const std::optional<std::string>& source, EventSink& events);
  // Saves every note of the array `notes` in order, exactly as that many
  // upsert_note calls would, under one lock with one read, one rewrite and
  // one notice. Refuses as a whole, file untouched and no notice, when any
  // note would be refused.
  Status upsert_notes(const Json& notes, const std::optional<std::string>& source,
                      EventSink& events);
  // The stored note with this id (the first one) as JSON text; "null" when
  // there is none.
  Expected<std::string> get_note_text(const std::string& id);
  // Removes every element with this id, drops its layout entry, destroys the
  // window "note-<id>" and sends notes-changed with "".
  Status delete_note(const std::string& id, EventSink& events, WindowRegistry& windows);

  // The layout object, {} when nothing usable is stored.
  Expected<Json> get_layout();
  // Stores `entry` under `id` as it is, replacing any earlier entry whole.
  Status set_layout_entry(const std::string& id, Json entry);

  // True once an operation failed abnormally while holding the lock.
  bool broken() const;

  // Tells `follower` of every rewrite of the note file from now on (one
  // follower; null for none). It must outlive the store or be taken off.
  void follow(NotesFollower* follower);

 private:
  // One element of the "notes" array as worked on by a save or a delete.
  struct StoredNote {
    std::optional<std::string> id;
    // Elements that come from a file already in written form are kept as
    // their text (offset and length in NoteList::text) and copied back
    // unchanged; the others are held as values.
    std::size_t offset = 0;
    std::size_t length = 0;
    bool as_text = false;
    // Its place in the file read; npos for an element not read from it.
    std::size_t origin = std::string_view::npos;
    Json value;
  };
  struct NoteList {
    FileText file;  // the file as read
    std::vector<StoredNote> items;
    // The file parsed but did not have the document shape; a copy of it is
    // kept before it is replaced.
    bool misshapen = false;
    NotesRead read;
    std::size_t read_count = 0;
  };

  // Runs `body` with the lock held, unless the lock is broken. An exception
  // escaping `body` breaks the lock and goes on to the caller.
  template <class Body>
  auto locked(Body&& body) -> decltype(body());

  static bool split_written_document(std::string_view text, std::vector<StoredNote>& items);
  Expected<NoteList> load_notes();
  Status write_notes(const NoteList& list);
  // The "notes" array as values, for listing.
  Expected<Json> load_note_values();
  Json load_layout();
  Status write_layout(const Json& layout);

  mutable std::mutex mutex_;
  bool broken_ = false;
  RenameFn rename_;
  NotesFollower* follower_ = nullptr;
};

// Copies a data file that is about to be replaced next to it as
// "<name>.bak-<UTC time>", never overwriting an existing file.
Status keep_backup_copy(const std::filesystem::path& target, std::string_view text);

}  // namespace paperwick
