// Pieces every tab of the resource library shares: its toolbar with the
// refresh, the error, the outcome of the last change and the library's
// warnings, the body that waits for the first reading or says the library is
// empty, the dialog that edits one record, and the choice of a client.
import type { ReactNode } from "react";
import { EmptyState, LoadingPlaceholder, Note, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import type { ErrorValue } from "../../core/errors";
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

// A placeholder until the library is first read, its empty state while it holds nothing, else `children`.
export function LibraryBody<T>({
  lib,
  count,
  empty,
  children,
}: {
  lib: Library<T>;
  count: number;
  empty: { title: string; description: string };
  children: ReactNode;
}) {
  if (!lib.data) return lib.loading ? <LoadingPlaceholder rows={3} /> : null;
  if (count === 0) return <EmptyState title={empty.title} description={empty.description} />;
  return <>{children}</>;
}

// A dialog that edits one record of a library, with 取消 and its save button.
export function EditorDialog({
  title,
  busy,
  error,
  saveLabel,
  canSave = true,
  onClose,
  onSave,
  children,
}: {
  title: string;
  busy: boolean;
  error: ErrorValue | null;
  saveLabel: string;
  canSave?: boolean;
  onClose: () => void;
  onSave: () => void;
  children: ReactNode;
}) {
  return (
    <Dialog
      title={title}
      variant="wide"
      busy={busy}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={busy || !canSave} onClick={onSave}>
            {busy ? "正在保存…" : saveLabel}
          </button>
        </>
      }
    >
      <ErrorBanner error={error} />
      {children}
    </Dialog>
  );
}

export function ClientOptions() {
  return (
    <>
      {LIBRARY_CLIENTS.map((c) => (
        <option key={c} value={c}>
          {clientLabel(c)}
        </option>
      ))}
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
        <ClientOptions />
      </select>
    </label>
  );
}
