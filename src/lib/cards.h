// The board's light list: every note as its card needs it, without its ink
// strokes, which can make up nearly all of a store. In their place a card
// carries a thumbnail of the ink: the strokes thinned to what the card's
// 200 by 70 px drawing can show, with the scale to draw them at. Thumbnails
// are made once and kept, keyed by the text of the note's strokes, so a
// listing makes anew only those of notes whose ink changed. They are kept on
// disk too (a cache file, remade from the notes whenever it is missing or
// unreadable), so the board of a big store starts without making them again.
// The whole list is kept too, answered again while the note file is
// unchanged, and brought up to date by the program's own rewrites of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interfaces.h"
#include "result.h"
#include "store.h"

namespace paperwick {

// The size of the board's ink drawing on a card, CSS pixels.
inline constexpr double kThumbnailWidth = 200;
inline constexpr double kThumbnailHeight = 70;

// The thumbnail of a note's "strokes" member as compact JSON text,
// {"scale":S,"strokes":[{"color":C,"size":N,"points":[[x,y,p],...]},...]}:
// the strokes the ink layer can draw (others are left out, as the UI leaves
// them out; one without a colour gets the ink layer's default colour), each
// thinned to points at least 1.5 thumbnail pixels apart (first and last
// kept) with x and y rounded to whole units, and the scale the board draws
// at (never above 1, an 8 px margin past the furthest point). Empty when
// there is nothing to draw.
std::string ink_thumbnail(const Json& strokes);
// The same from the member's JSON text, which must be valid JSON (as the
// note file's written form is); a text that does not parse has none.
std::string ink_thumbnail_of_text(std::string_view strokes);

class CardList : public NotesFollower {
 public:
  // Without `cache_file` the thumbnails and the list are kept in memory
  // only. A list read from a note file changed less than `settle` before is
  // answered once and not kept: within that time a change may leave every
  // mark the file system keeps as it was (their clock ticks in milliseconds,
  // on some file systems in seconds).
  explicit CardList(std::optional<std::filesystem::path> cache_file = std::nullopt,
                    std::chrono::milliseconds settle = std::chrono::seconds(2));
  // Writes the cache files when they are behind.
  ~CardList() override;
  CardList(const CardList&) = delete;
  CardList& operator=(const CardList&) = delete;

  // The list as JSON text, in stored order: one element per stored
  // element, {"note": <the element without its "strokes">, "ink": <its
  // thumbnail as a JSON string, or null>}. Elements that are not objects are
  // passed as they are (the UI drops them). Fails as list_notes does.
  //
  // With `thumbnails` false, the bare list: the same elements without the
  // thumbnail texts, which are nearly all of a big store's list. Each is
  // {"note": ...}, with "inked": true when its "ink" is a thumbnail; the
  // board fetches the thumbnails of the cards it shows with `thumbnails_of`.
  Expected<std::string> list(Store& store, bool thumbnails = true);
  // The same with, when the list is kept, its text compressed as gzip for
  // the way to the page, made once for the list.
  struct Packed {
    std::string text;
    std::shared_ptr<const std::string> gzipped;  // null when not made
  };
  Expected<Packed> list_packed(Store& store, bool thumbnails = true);
  // The elements of the list (or of the bare list) whose notes have one of
  // `ids`, as a JSON array in stored order: every such element, when an id
  // repeats in the file. Picked from the list kept, not read again.
  Expected<std::string> cards_of(Store& store, const std::unordered_set<std::string>& ids,
                                 bool thumbnails);
  // {"<id>": <thumbnail>, ...}: for each of `ids` (once each, in that order)
  // that names a stored note with a thumbnail, the "ink" of its card in the
  // list answered now; of the first card, when an id repeats in the file.
  Expected<std::string> thumbnails_of(Store& store, const std::vector<std::string>& ids);
  // Makes the bare list ready for the first question, compressed, and the
  // cards ready to pick by id, reading the notes unless the list kept holds;
  // nothing once the list was read or asked for.
  void prepare(Store& store);

  // Brings the list kept up to date with the program's own rewrite of the
  // note file: the cards of the notes it did not change are kept, the others
  // made from their new text. The file it wrote is then known, and the list
  // is answered without reading it, in this run and the next.
  void notes_rewritten(const NotesRewrite& rewrite) override;

  // How many thumbnails are kept.
  std::size_t kept() const;
  // How many thumbnails the last listing had to make.
  std::size_t made_last() const;
  // Whether the last listing was answered from the list kept, without
  // reading the note file.
  bool reused_last() const;
  // How many times the note file was read for a listing.
  std::size_t reads() const;

 private:
  class Builder;
  // One element of a list: where it stands in the list's text, where its
  // "ink" member starts, and what the bare list and the picking need.
  struct Card {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t ink = 0;  // from `offset`: where ',"ink":' starts
    bool inked = false;   // whether "ink" is a thumbnail rather than null
    bool has_id = false;
    std::string id;  // the note's id, when it has one
  };

  // Brings the list kept up to the note file as it is now, reading the file
  // unless the list kept is still its own. Called with reading_ held and
  // `lock` (on mutex_) held, which it lets go while the store is locked.
  Status refresh(Store& store, std::unique_lock<std::mutex>& lock);
  // `answer` false: reading ahead. `pack`: the gzip text is wanted too.
  Expected<Packed> read(Store& store, bool answer, bool pack, bool thumbnails);
  // The kept list compressed, made when missing.
  std::shared_ptr<const std::string> kept_gzipped();
  // The kept bare list, and compressed, made when missing.
  std::shared_ptr<const std::string> kept_bare();
  std::shared_ptr<const std::string> kept_bare_gzipped();
  // The card's text as the bare list has it.
  void append_bare(std::string& out, const Card& card) const;
  // The kept cards by id, made when missing.
  using IdIndex = std::unordered_multimap<std::string_view, std::size_t>;
  const IdIndex& kept_ids();
  // `pick`'s answer from the kept cards by id, once the list kept is the
  // note file's as it is now.
  using Pick = std::function<std::string(const IdIndex&)>;
  Expected<std::string> picked(Store& store, const Pick& pick);
  void read_cache();
  void write_cache();
  void read_kept_list();
  // Keeps `list` as the list of the note file `identity` (empty: a list
  // answered now, never again).
  void keep(const std::string& identity, std::string list, std::vector<Card> cards, bool trusted,
            bool answered);
  void forget_kept();

  // Writes the kept list's file on a thread of its own, a moment after the
  // list last changed (a run of saves makes one write), and at the end.
  class ListWriter {
   public:
    explicit ListWriter(std::optional<std::filesystem::path> file);
    // Writes what is still to write.
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;
    // The identity of the list in the file, as read at the start.
    void read_as(const std::string& identity);
    void write(const std::string& identity, std::shared_ptr<const std::string> list);

   private:
    void run();
    std::optional<std::filesystem::path> file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string on_disk_;  // the identity of the list in the file
    std::string pending_identity_;
    std::shared_ptr<const std::string> pending_;
    std::chrono::steady_clock::time_point due_{};
    bool stopping_ = false;
    std::thread thread_;
  };

  // One reading at a time: a second waits, then finds the list the first made.
  std::mutex reading_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> thumbnails_;
  std::size_t made_last_ = 0;
  std::size_t reads_ = 0;
  bool asked_ = false;  // whether `list` was called
  std::optional<std::filesystem::path> cache_file_;
  bool cache_read_ = false;
  // Thumbnails made or dropped since the cache file was written.
  std::size_t cache_behind_ = 0;
  std::chrono::steady_clock::time_point cache_written_{};

  // The last list made, and the note file it was made from, told apart from
  // any other state of the file by its identity (notes_file_identity). While
  // the file is the same the list is answered again without reading it: a
  // big store takes seconds to read. It is kept on disk beside the
  // thumbnails for the next run ("cards-v1"), only ever with the identity of
  // a file it was made from, written after that file.
  std::string kept_identity_;
  std::shared_ptr<const std::string> kept_list_;
  std::vector<Card> kept_cards_;
  std::shared_ptr<const std::string> kept_gzipped_;  // made on demand
  // The bare list, its gzip text and the cards by id, made on demand.
  std::shared_ptr<const std::string> kept_bare_;
  std::shared_ptr<const std::string> kept_bare_gzipped_;
  IdIndex kept_ids_;
  bool kept_ids_made_ = false;
  // A list read from a file that changed just before is answered once only.
  bool kept_trusted_ = false;
  bool kept_answered_ = false;
  bool kept_read_ = false;
  bool reused_last_ = false;
  std::chrono::milliseconds settle_;
  ListWriter list_writer_;
};

// Reads the card list on a thread of its own from the moment it is made, and
// has it follow the store's rewrites from then on: the program makes one as
// it starts, so that the board's first question finds the list ready. The
// store's lock keeps every command's order: a write waits for the reading,
// then updates what it read; the listing waits for the list.
class CardListReadAhead {
 public:
  CardListReadAhead(CardList& list, Store& store);
  // Waits for the reading to end.
  ~CardListReadAhead();
  CardListReadAhead(const CardListReadAhead&) = delete;
  CardListReadAhead& operator=(const CardListReadAhead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace paperwick
