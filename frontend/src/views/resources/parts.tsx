// Pieces every tab of the resource library shares: its toolbar with the
// refresh, the error, the outcome of the last change and the library's
// warnings, and the choice of a client.
import type { ReactNode } from "react";
import { Note, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { LIBRARY_CLIENTS, clientLabel } from "./resourcesModel";
import type { Library } from "./useLibrary";

export function TabToolbar<T>({ lib, children, working }: { lib: Library<T>; children?: ReactNode; working?: string | null }) {
  return (
    <div className="resource-toolbar">
      <div className="resource-toolbar-actions">{children}</div>
      {working && (
        <span className="resource-working">
          <Spinner label={working} />
          {working}
        </span>
      )}
      <button type="button" className="button" disabled={lib.busy} onClick={() => void lib.reload()}>
        {lib.loading && lib.data ? "正在刷新…" : "刷新"}
      </button>
    </div>
  );
}

export function LibraryNotes<T>({ lib, warnings }: { lib: Library<T>; warnings?: readonly string[] }) {
  return (
    <>
      <ErrorBanner error={lib.error} />
      {lib.message && (
        <Note tone="ok">
          <span role="status">{lib.message}</span>
        </Note>
      )}
      {warnings && warnings.length > 0 && (
        <Note tone="warn">
          <ul className="resource-warnings">
            {warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </Note>
      )}
    </>
  );
}

export function ClientSelect({
  label,
  value,
  disabled,
  onChange,
}: {
  label: string;
  value: string;
  disabled: boolean;
  onChange: (client: string) => void;
}) {
  return (
    <label className="form-field">
      <span className="form-label">{label}</span>
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {LIBRARY_CLIENTS.map((c) => (
          <option key={c} value={c}>
            {clientLabel(c)}
          </option>
        ))}
      </select>
    </label>
  );
}
