// Seams between the stores and the window shell. The GTK shell implements
// these; tests use fakes. A Windows shell implements them again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace paperwick {

using Json = nlohmann::json;

// Delivers a named event with a JSON payload to every window. May be called
// from any thread; implementations marshal to the UI thread themselves.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// The open windows, by label ("main", "note-<id>").
class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;
  // Removes the window at once, without asking its page. Unknown labels and
  // failures are ignored.
  virtual void destroy_window(const std::string& label) = 0;
};

}  // namespace paperwick
