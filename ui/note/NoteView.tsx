// The note window's view. Placeholder until the editor lands.
export function NoteView({ id }: { id: string }) {
  return <div className="note-view" data-note-id={id} />;
}
