// The list of local tools beside a tool's detail card, and the card's title:
// the tools page and the maintenance view show the same list.
import { ToolLogo } from "../../components/Logos";
import { TOOLS, type ToolEntry, type ToolId } from "./toolsModel";

export function ToolList({
  label,
  selected,
  stateOf,
  open,
}: {
  label: string;
  selected: ToolId;
  stateOf: (id: ToolId) => string;
  open: (id: ToolId) => void;
}) {
  return (
    <nav className="tools-list" aria-label={label}>
      {TOOLS.map((t) => (
        <button
          key={t.id}
          type="button"
          className={t.id === selected ? "tools-list-item selected" : "tools-list-item"}
          aria-current={t.id === selected ? "page" : undefined}
          aria-label={t.name}
          onClick={() => open(t.id)}
        >
          <ToolLogo tool={t.id} size={24} />
          <span className="tools-list-name">{t.name}</span>
          <span className="tools-list-state muted">{stateOf(t.id)}</span>
        </button>
      ))}
    </nav>
  );
}

export function ToolTitle({ entry }: { entry: ToolEntry }) {
  return (
    <span className="tool-title">
      <ToolLogo tool={entry.id} />
      <span>
        {entry.name}
        <span className="muted tool-hint"> · {entry.hint}</span>
      </span>
    </span>
  );
}
