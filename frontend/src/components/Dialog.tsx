import { useEffect, useId, useRef } from "react";
import type { ReactNode } from "react";
import { CloseIcon } from "./Icons";

export interface DialogProps {
  title: string;
  description?: ReactNode;
  onClose: () => void;
  busy?: boolean;
  footer?: ReactNode;
  variant?: "default" | "drawer" | "wide" | "compact";
  children?: ReactNode;
}

// The open dialogs, innermost last: Escape closes only the innermost (a key
// dialog opened from a drawer leaves the drawer open).
const openDialogs: string[] = [];

export function Dialog({ title, description, onClose, busy = false, footer, variant = "default", children }: DialogProps) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    panel.current?.focus();
    openDialogs.push(titleId);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !busyRef.current && openDialogs[openDialogs.length - 1] === titleId) {
        e.preventDefault();
        closeRef.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(titleId), 1);
      previous?.focus?.();
    };
  }, [titleId]);

  return (
    <div className={`dialog-backdrop dialog-${variant}`}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={panel}>
        <header className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label="关闭" disabled={busy} onClick={onClose}>
            <CloseIcon />
          </button>
        </header>
        {description && <p className="dialog-description">{description}</p>}
        <div className="dialog-body">{children}</div>
        {footer && <footer className="dialog-footer">{footer}</footer>}
      </div>
    </div>
  );
}

export interface ConfirmDialogProps extends Omit<DialogProps, "footer"> {
  onConfirm: () => void;
  confirmLabel?: string;
  danger?: boolean;
}

export function ConfirmDialog({ onConfirm, confirmLabel = "确认", danger = false, busy = false, ...rest }: ConfirmDialogProps) {
  return (
    <Dialog
      {...rest}
      busy={busy}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={rest.onClose}>
            取消
          </button>
          <button type="button" className={danger ? "button danger" : "button primary"} disabled={busy} onClick={onConfirm}>
            {busy ? "正在处理…" : confirmLabel}
          </button>
        </>
      }
    />
  );
}
