// The note and layout commands, and opening a note's window.
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "cards.h"
#include "dispatcher.h"
#include "geo.h"
#include "ink_limits.h"
#include "json_io.h"
#include "store.h"

namespace paperwick {

namespace {
// The most notes one get_cards or get_thumbnails call may name.
constexpr std::size_t kMaxCardIds = 1000;

// The argument "ids": a list of at most kMaxCardIds note ids, in its order.
std::vector<std::string> card_ids(const Call& call) {
  return Args(call).read<std::vector<std::string>>("ids", [](const Json& v) {
    if (!v.is_array() || v.size() > kMaxCardIds)
      throw std::invalid_argument("expected a list of at most " + std::to_string(kMaxCardIds) +
                                  " note ids");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& id : v) {
      if (!id.is_string()) throw std::invalid_argument(Args::type_mismatch(id, "a note id"));
      out.push_back(id.get<std::string>());
    }
    return out;
  });
}

// The argument "thumbnails": whether the cards carry their ink thumbnails
// or only say which have one (the default: the board fetches the thumbnails
// of the cards it shows with get_thumbnails).
bool with_thumbnails(const Call& call) {
  return Args(call).optional_boolean("thumbnails").value_or(false);
}

constexpr const char* kNoCardList = "the card list is not available";
}  // namespace

void add_note_commands(Registry& r) {
  constexpr Access any = Access::AnyWindow;
  r.store("list_notes", any, [](HostContext& ctx, const Call&) {
    return answer_of_text(ctx.store->list_notes_text());
  });
  // The same list as raw bytes, every stored element's JSON text followed by
  // a NUL byte (which JSON text never holds), so that the page can read a
  // large list a few notes at a time instead of in one parse.
  r.store("list_notes_raw", any, [](HostContext& ctx, const Call&) {
    std::vector<std::uint8_t> out;
    std::optional<Failure> bad;
    Status listed = ctx.store->visit_notes([&](std::string_view text, const Json* value) {
      std::string written;
      if (value != nullptr) {
        auto dumped = to_json_text(*value);
        if (!dumped) {
          if (!bad) bad = Failure{dumped.error()};
          return;
        }
        written = std::move(*dumped);
        text = written;
      }
      out.insert(out.end(), text.begin(), text.end());
      out.push_back(0);
    });
    if (!listed) return answer_of(listed);
    if (bad) return answer_of(Status{*bad});
    return Answer::raw(std::move(out));
  });
  // The board's card list: no strokes, only whether a card has ink; with
  // "thumbnails": true, an ink thumbnail in their place.
  r.store("list_cards", any, [](HostContext& ctx, const Call& call) {
    const bool thumbnails = with_thumbnails(call);
    if (ctx.cards == nullptr) return Answer::fail(kNoCardList);
    auto listed = ctx.cards->list_packed(*ctx.store, thumbnails);
    if (!listed) return Answer::fail(listed.error());
    return Answer::json_text(std::move(listed->text), std::move(listed->gzipped));
  });
  // The cards of the notes named, as the card list has them and in its
  // order; a name that is not stored is left out. The board asks this after
  // a change of a few notes, so that it does not read every card again.
  r.store("get_cards", any, [](HostContext& ctx, const Call& call) -> Answer {
    std::vector<std::string> named = card_ids(call);
    const bool thumbnails = with_thumbnails(call);
    std::unordered_set<std::string> ids(named.begin(), named.end());
    if (ctx.cards == nullptr) return Answer::fail(kNoCardList);
    return answer_of_text(ctx.cards->cards_of(*ctx.store, ids, thumbnails));
  });
  // The ink thumbnails of the notes named, {"<id>": "<thumbnail>"}, for the
  // cards the board shows; notes not stored or without ink are left out.
  r.store("get_thumbnails", any, [](HostContext& ctx, const Call& call) -> Answer {
    std::vector<std::string> ids = card_ids(call);
    if (ctx.cards == nullptr) return Answer::fail(kNoCardList);
    return answer_of_text(ctx.cards->thumbnails_of(*ctx.store, ids));
  });
  r.sync("notes_file_path", any, [](HostContext&, const Call&) {
    return answer_of(data_file_path(kNotesFile).transform([](const std::filesystem::path& path) {
      return Json(path.string());
    }));
  });
  r.store("save_note", any, [](HostContext& ctx, const Call& call) {
    Args args(call);
    Json note = args.value("note");
    clamp_ink(note);
    std::optional<std::string> source = args.optional_string("source");
    return answer_of(ctx.store->upsert_note(note, source, *ctx.events));
  });
  r.store("save_notes", any, [](HostContext& ctx, const Call& call) {
    Args args(call);
    Json notes = args.value("notes");
    if (notes.is_array()) {
      for (Json& note : notes) clamp_ink(note);
    }
    std::optional<std::string> source = args.optional_string("source");
    return answer_of(ctx.store->upsert_notes(notes, source, *ctx.events));
  });
  r.store("get_note", any, [](HostContext& ctx, const Call& call) {
    std::string id = Args(call).string("id");
    return answer_of_text(ctx.store->get_note_text(id));
  });
  r.store("delete_note", any, [](HostContext& ctx, const Call& call) {
    std::string id = Args(call).string("id");
    return answer_of(ctx.store->delete_note(id, *ctx.events, *ctx.windows));
  });
  // The layout is rewritten by delete_note too: these keep their place behind it.
  r.store("get_layout", any,
          [](HostContext& ctx, const Call&) { return answer_of(ctx.store->get_layout()); });
  r.store("set_layout_entry", any, [](HostContext& ctx, const Call& call) {
    Args args(call);
    std::string id = args.string("id");
    Json entry = args.value("entry");
    return answer_of(ctx.store->set_layout_entry(id, std::move(entry)));
  });
  r.sync("open_note_window", any, [](HostContext& ctx, const Call& call) {
    return open_note_window_command(*ctx.note_windows, call);
  });
}

}  // namespace paperwick
