// The board's exchange controls: the items of its Export and Import menus,
// and the import dialogs with the intake of files handed to the program.

import { useEffect, useSyncExternalStore } from "react";
import { boardImports, ExchangeDialogsView, exportFromBoard, readPaths, takePendingPaths } from "../exchange";
import { hasHost, listen } from "../shell/bridge";
import { MenuItem } from "../widgets/Menu";
import { useBoard } from "./context";

/** Items of the board's "Export ▾" menu. */
export function ExportMenuItems() {
  const { sorted, shown, filtering, selectedTag, showToast } = useBoard();
  const exportShown = () =>
    selectedTag !== null
      ? exportFromBoard(shown, `Paperwick #${selectedTag}`, `#${selectedTag}`, showToast)
      : exportFromBoard(shown, "Paperwick selection", undefined, showToast);
  return (
    <>
      <MenuItem onSelect={() => void exportFromBoard(sorted, "Paperwick notes", undefined, showToast)}>
        All notes ({sorted.length})…
      </MenuItem>
      <MenuItem disabled={!filtering || shown.length === 0} onSelect={() => void exportShown()}>
        {filtering ? `Notes shown now (${shown.length})…` : "Notes shown now (same as all)"}
      </MenuItem>
    </>
  );
}

/** Items of the board's "Import ▾" menu. */
export function ImportMenuItems() {
  const flow = boardImports();
  return (
    <>
      <MenuItem onSelect={() => flow.importFromMenu()}>From a Paperwick file…</MenuItem>
      <MenuItem onSelect={() => flow.showComingSoon("mac")}>From Mac Stickies…</MenuItem>
      <MenuItem onSelect={() => flow.showComingSoon("windows")}>From Windows Sticky Notes…</MenuItem>
    </>
  );
}

/**
 * The import dialogs and the coming-soon dialog. Mounted once by the board;
 * with the host it also takes the files handed to the program, at start and
 * on every `app-open-path` notice.
 */
export function ExchangeDialogs() {
  const { reload, showToast } = useBoard();
  const flow = boardImports();
  const state = useSyncExternalStore(flow.subscribe, flow.getSnapshot);

  useEffect(() => {
    flow.board = { reload, showToast };
  }, [flow, reload, showToast]);

  useEffect(() => {
    if (!hasHost()) return;
    const intake = async () => {
      const paths = await takePendingPaths();
      if (paths.length === 0) return;
      flow.queue.add(await readPaths(paths));
    };
    intake().catch(() => {});
    return listen("app-open-path", () => void intake().catch(() => {}));
  }, [flow]);

  return (
    <ExchangeDialogsView
      dialog={state.dialog}
      comingSoon={state.comingSoon}
      onConfirm={(skipUnchanged) => void flow.queue.confirm(skipUnchanged)}
      onClose={() => flow.queue.close()}
      onCloseComingSoon={() => flow.showComingSoon("none")}
    />
  );
}
