/**
 * The tag chips: "All", then one chip per tag. Clicking "All" clears the
 * selection; clicking a tag selects it, and clicking the selected one again
 * clears it.
 */
export function TagRow({
  tags,
  selected,
  onSelect,
}: {
  tags: readonly string[];
  selected: string | null;
  onSelect: (tag: string | null) => void;
}) {
  return (
    <div className="tag-row" role="toolbar" aria-label="Tags">
      <button
        type="button"
        className={selected === null ? "chip on" : "chip"}
        aria-pressed={selected === null}
        onClick={() => onSelect(null)}
      >
        All
      </button>
      {tags.map((tag) => (
        <button
          key={tag}
          type="button"
          className={tag === selected ? "chip on" : "chip"}
          aria-pressed={tag === selected}
          onClick={() => onSelect(tag === selected ? null : tag)}
        >
          {"#" + tag}
        </button>
      ))}
    </div>
  );
}
