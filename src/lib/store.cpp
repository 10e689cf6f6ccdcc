#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "json_io.h"

namespace paperwick {
namespace fs = std::filesystem;

namespace {

// Delivers a notice; a failure to deliver never changes the outcome.
void notify(EventSink& events, const std::string& payload) {
  try {
    events.emit(kNotesChanged, Json(payload));
  } catch (...) {
  }
}

}  // namespace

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

Expected<Store::NoteList> Store::load_notes() {
  auto path = data_file_path(kNotesFile);
  if (!path) return Failure{path.error()};
  auto file = read_existing_file(*path);
  if (!file) return Failure{file.error()};
  NoteList list;
  if (!file->exists) return list;
  auto doc = parse_json(file->text);
  if (!doc) return Failure{doc.error()};
  if (doc->is_object()) {
    auto it = doc->find("notes");
    if (it != doc->end() && it->is_array()) {
      list.notes = std::move(it->get_ref<Json::array_t&>());
      return list;
    }
  }
  list.misshapen_text = std::move(file->text);
  return list;
}

Status Store::write_notes(NoteList& list) {
  auto path = data_file_path(kNotesFile);
  if (!path) return Failure{path.error()};
  if (list.misshapen_text) {
    if (auto kept = keep_backup_copy(*path, *list.misshapen_text); !kept) return kept;
    list.misshapen_text.reset();
  }
  Json doc = Json::object();
  doc["notes"] = Json::array();
  doc["notes"].get_ref<Json::array_t&>() = std::move(list.notes);
  doc["version"] = 1;
  Status written = write_json_atomic(*path, doc, rename_);
  list.notes = std::move(doc["notes"].get_ref<Json::array_t&>());
  return written;
}

Json Store::load_layout() {
  auto path = data_file_path(kLayoutFile);
  if (!path) return Json::object();
  auto file = read_existing_file(*path);
  if (!file || !file->exists) return Json::object();
  auto doc = parse_json(file->text);
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

Status Store::write_layout(const Json& layout) {
  auto path = data_file_path(kLayoutFile);
  if (!path) return Failure{path.error()};
  return write_json_atomic(*path, layout, rename_);
}

Expected<Json> Store::list_notes() {
  return locked([&]() -> Expected<Json> {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    return Json(std::move(list->notes));
  });
}

Status Store::upsert_note(const Json& note, const std::optional<std::string>& source,
                          EventSink& events) {
  Status done = locked([&]() -> Status {
    const std::string* id = note_id(note);
    if (id == nullptr) return Failure{kNoteHasNoId};
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    bool replaced = false;
    for (Json& element : list->notes) {
      const std::string* other = note_id(element);
      if (other != nullptr && *other == *id) {
        element = note;
        replaced = true;
        break;
      }
    }
    if (!replaced) list->notes.push_back(note);
    return write_notes(*list);
  });
  if (done) notify(events, source.value_or(""));
  return done;
}

Status Store::delete_note(const std::string& id, EventSink& events, WindowRegistry& windows) {
  Status done = locked([&]() -> Status {
    auto list = load_notes();
    if (!list) return Failure{list.error()};
    std::erase_if(list->notes, [&](const Json& element) {
      const std::string* other = note_id(element);
      return other != nullptr && *other == id;
    });
    if (auto written = write_notes(*list); !written) return written;
    Json layout = load_layout();
    if (layout.erase(id) > 0) write_layout(layout);  // best effort
    return ok_status();
  });
  if (done) {
    try {
      windows.destroy_window("note-" + id);
    } catch (...) {
    }
    notify(events, "");
  }
  return done;
}

Expected<Json> Store::get_layout() {
  return locked([&]() -> Expected<Json> { return load_layout(); });
}

Status Store::set_layout_entry(const std::string& id, Json entry) {
  return locked([&]() -> Status {
    Json layout = load_layout();
    layout[id] = std::move(entry);
    return write_layout(layout);
  });
}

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
    const char* p = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(name.c_str());
      return Failure{system_error_text(error)};
    }
    return ok_status();
  }
}

}  // namespace paperwick
