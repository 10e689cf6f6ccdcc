import { createRoot } from "react-dom/client";

// Placeholder page until the board and the note view are in place.
document.title = "Paperwick";
const root = document.getElementById("root");
if (root) createRoot(root).render(<h1>Paperwick</h1>);
