// The note window has no frame of its own: these thin strips along its edges
// and squares at its corners show the resize cursors, and a press on one lets
// the window manager resize the window from there.

import type { MouseEvent as ReactMouseEvent } from "react";
import { currentWindow, type WindowEdge } from "../shell/bridge";

const ALL: readonly WindowEdge[] = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];
/** A collapsed note keeps its height: only its width can change. */
const SIDEWAYS: readonly WindowEdge[] = ["e", "w"];

export function ResizeHandles({ collapsed }: { collapsed: boolean }) {
  const start = (edge: WindowEdge) => (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    currentWindow.startResizeDragging(edge).catch(() => {});
  };
  return (
    <>
      {(collapsed ? SIDEWAYS : ALL).map((edge) => (
        <div key={edge} className={"resize-handle resize-" + edge} data-edge={edge} aria-hidden="true" onMouseDown={start(edge)} />
      ))}
    </>
  );
}
