// The board's light list: every note as its card needs it, without its ink
// strokes, which can make up nearly all of a store. In their place a card
// carries a thumbnail of the ink: the strokes thinned to what the card's
// 200 by 70 px drawing can show, with the scale to draw them at. Thumbnails
// are made once and kept, keyed by the text of the note's strokes, so a
// listing makes anew only those of notes whose ink changed. They are kept on
// disk too (a cache file, remade from the notes whenever it is missing or
// unreadable), so the board of a big store starts without making them again.
// The whole list is kept too, and answered again while the note file is
// unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "interfaces.h"
#include "result.h"

namespace paperwick {

class Store;

// The size of the board's ink drawing on a card, CSS pixels.
inline constexpr double kThumbnailWidth = 200;
inline constexpr double kThumbnailHeight = 70;

// The thumbnail of a note's "strokes" member as compact JSON text,
// {"scale":S,"strokes":[{"color":C,"size":N,"points":[[x,y,p],...]},...]}:
// the strokes the ink layer can draw (others are left out, as the UI leaves
// them out), each thinned to points at least 1.5 thumbnail pixels apart
// (first and last kept) with x and y rounded to whole units, and the scale
// the board draws at (never above 1, an 8 px margin past the furthest point).
// Empty when there is nothing to draw.
std::string ink_thumbnail(const Json& strokes);

class CardList {
 public:
  // Without `cache_file` the thumbnails and the list are kept in memory
  // only. A note file changed less than `settle` before a listing is read
  // again at the next: within that time a change may leave every mark the
  // file system keeps as it was (their clock ticks in milliseconds).
  explicit CardList(std::optional<std::filesystem::path> cache_file = std::nullopt,
                    std::chrono::milliseconds settle = std::chrono::seconds(2));
  // Writes the cache file when it is behind.
  ~CardList();
  CardList(const CardList&) = delete;
  CardList& operator=(const CardList&) = delete;

  // The light list as JSON text, in stored order: one element per stored
  // element, {"note": <the element without its "strokes">, "ink": <its
  // thumbnail as a JSON string, or null>}. Elements that are not objects are
  // passed as they are (the UI drops them). Fails as list_notes does.
  Expected<std::string> list(Store& store);

  // How many thumbnails are kept (those of the last listing).
  std::size_t kept() const;
  // How many thumbnails the last listing had to make.
  std::size_t made_last() const;
  // Whether the last listing was answered from the list kept, without
  // reading the note file.
  bool reused_last() const;

 private:
  void read_cache();
  void write_cache();
  void read_kept_list();
  void write_kept_list();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> thumbnails_;
  std::size_t made_last_ = 0;
  std::optional<std::filesystem::path> cache_file_;
  bool cache_read_ = false;
  // Thumbnails made or dropped since the cache file was written.
  std::size_t cache_behind_ = 0;
  std::chrono::steady_clock::time_point cache_written_{};

  // The last list made, and the note file it was made from, told apart from
  // any other state of the file by its device, inode, size, and times of
  // change and of modification (the change time moves with every write, and
  // nothing can set it back). While the file is the same the list is answered
  // again without reading it: a big store takes seconds to read. It is kept
  // on disk beside the thumbnails for the next run ("cards-v1").
  std::string kept_identity_;
  std::string kept_list_;
  std::string kept_on_disk_;  // the identity of the list in the file
  bool kept_read_ = false;
  bool reused_last_ = false;
  std::chrono::steady_clock::time_point kept_written_{};
  std::chrono::milliseconds settle_;
};

// The program's one list, kept for its life, its cache file
// "thumbnails-v1" in the program's cache folder.
CardList& program_card_list();

}  // namespace paperwick
