// The title a collapsed note shows in its bar: the first line of its text as
// the editor lays it out. The editing surface puts the first line as bare text
// and every further line in a block of its own ("a<div>b</div>"), so lines
// break at line-break elements and at block boundaries.

const BLOCKS = new Set(["DIV", "P", "LI", "UL", "OL"]);
const TITLE_MAX = 40;

// Appends the text of `node` to `lines`, starting a new line at every line
// break and at every block boundary that is not already at a line start.
function collect(node: Node, lines: string[]): void {
  const newLine = () => {
    if (lines[lines.length - 1] !== "") lines.push("");
  };
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === Node.TEXT_NODE) {
      lines[lines.length - 1] += child.nodeValue ?? "";
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      const name = (child as Element).tagName;
      if (name === "BR") {
        lines.push("");
      } else if (BLOCKS.has(name)) {
        newLine();
        collect(child, lines);
        newLine();
      } else {
        collect(child, lines);
      }
    }
  }
}

/** The note's first line of text, cut to 40 UTF-16 code units, or "Note". */
export function collapsedTitle(html: string): string {
  if (html === "") return "Note";
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, "text/html");
  const lines = [""];
  collect(doc.body, lines);
  const title = (lines[0] ?? "").trim().slice(0, TITLE_MAX);
  return title === "" ? "Note" : title;
}
