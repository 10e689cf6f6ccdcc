// Keys typed right after a new note is asked for. The new window needs a
// moment before its editor can take them; meanwhile the keyboard is held on
// the X11 root window and every key is kept, in order, until the note's page
// takes them and puts them into its editor.
#pragma once

#include <gdk/gdk.h>

#include <map>
#include <string>

#include "interfaces.h"

namespace paperwick::shell {

class KeyHold {
 public:
  KeyHold() = default;
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

  // Holds the keyboard for the window labelled `label`, from the input event
  // at `time` on. A hold still running for another window ends first (what it
  // kept stays for that window's page).
  void start(const std::string& label, guint32 time);

  // What was kept for `label`, as a JSON array of {"text": "..."} and
  // {"key": "Enter" | "Backspace"} in typing order, and the keyboard let go
  // when the hold was for this window. Keys the display had already sent are
  // in the answer; every later key goes to the focused window.
  Json take(const std::string& label);

  // The window is gone: its keys go with it.
  void forget(const std::string& label);

  bool holding() const { return grabbed_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void keep(const void* xkey);
  void release();

  GdkWindow* root_ = nullptr;
  bool grabbed_ = false;
  std::string target_;
  guint timeout_ = 0;
  std::map<std::string, Json> kept_;
};

}  // namespace paperwick::shell
