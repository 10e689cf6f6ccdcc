import { createRoot } from "react-dom/client";

// Every window loads this page: with a non-empty `note` query parameter it is
// that note's window, otherwise the board.
const noteId = new URLSearchParams(window.location.search).get("note") ?? "";
document.documentElement.dataset.view = noteId !== "" ? "note" : "board";
document.title = "Paperwick";

// Each kind of window loads only its own view's code: a note window never
// evaluates the board's (nor the exchange code it brings).
const root = document.getElementById("root");
if (root) {
  const view =
    noteId !== ""
      ? import("./note/NoteView").then(({ NoteView }) => <NoteView id={noteId} />)
      : import("./board/Board").then(({ Board }) => <Board />);
  void view.then((element) => createRoot(root).render(element));
}
