// Every window loads this page: with a non-empty `note` query parameter it is
// that note's window, otherwise the board.
const noteId = new URLSearchParams(window.location.search).get("note") ?? "";
document.documentElement.dataset.view = noteId !== "" ? "note" : "board";
document.title = "Paperwick";

// Each kind of window loads only its own view's code: a note window never
// evaluates the board's (nor the exchange code it brings). The view's code
// and the renderer's are asked for together, as the page starts, rather than
// the view's only once the renderer has been evaluated.
const root = document.getElementById("root");
if (root) {
  const dom = import("react-dom/client");
  const view =
    noteId !== ""
      ? import("./note/NoteView").then(({ NoteView }) => <NoteView id={noteId} />)
      : import("./board/Board").then(({ Board }) => <Board />);
  void Promise.all([dom, view]).then(([{ createRoot }, element]) => createRoot(root).render(element));
}
