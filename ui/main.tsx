import { createRoot } from "react-dom/client";
import { Board } from "./board/Board";
import { NoteView } from "./note/NoteView";

// Every window loads this page: with a non-empty `note` query parameter it is
// that note's window, otherwise the board.
const noteId = new URLSearchParams(window.location.search).get("note") ?? "";
document.documentElement.dataset.view = noteId !== "" ? "note" : "board";
document.title = "Paperwick";

const root = document.getElementById("root");
if (root) createRoot(root).render(noteId !== "" ? <NoteView id={noteId} /> : <Board />);
