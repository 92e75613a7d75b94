// The choice of a site line for a client's access: automatic (empty value,
// "自动选择可用线路" unless named otherwise) or one of the signed lines by name.
import type { Snapshot } from "../core/types";

export function LineSelect({
  snap,
  value,
  onChange,
  label,
  disabled = false,
  automaticLabel = "自动选择可用线路",
}: {
  snap: Snapshot;
  value: string;
  onChange: (lineId: string) => void;
  label: string;
  disabled?: boolean;
  automaticLabel?: string;
}) {
  return (
    <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      <option value="">{automaticLabel}</option>
      {(snap.site?.lines ?? []).map((l) => (
        <option key={l.id} value={l.id}>
          {l.display_name}
        </option>
      ))}
    </select>
  );
}
