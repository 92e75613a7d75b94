import { useEffect, useId, useRef } from "react";
import type { ReactNode } from "react";
import { confirmsDefault, tabStep } from "../core/dialogKeys";
import { CloseIcon } from "./Icons";

export interface DialogProps {
  title: string;
  description?: ReactNode;
  onClose: () => void;
  busy?: boolean;
  // × and Escape close the dialog while it is busy too: its work is then the
  // dialog's to stop (onClose).
  closableWhileBusy?: boolean;
  footer?: ReactNode;
  variant?: "default" | "drawer" | "wide" | "compact";
  children?: ReactNode;
}

// The open dialogs, innermost last: Escape closes only the innermost (a key
// dialog opened from a drawer leaves the drawer open), and only the
// innermost takes keys and focus; everything else on the page is inert.
interface OpenDialog {
  backdrop: HTMLElement;
  panel: HTMLElement;
}
const openDialogs: OpenDialog[] = [];

// What isolating the innermost dialog changed, to undo it exactly.
let isolation: { marked: Element[]; watchers: MutationObserver[] } | null = null;

// Makes everything but the innermost dialog inert: the siblings of the
// dialog and of each of its ancestors up to the body, also those added while
// it is open (a page that renders under an open dialog). Elements that were
// inert already are left as they were.
function isolateInnermost() {
  if (isolation) {
    for (const w of isolation.watchers) w.disconnect();
    for (const el of isolation.marked) el.removeAttribute("inert");
    isolation = null;
  }
  const top = openDialogs[openDialogs.length - 1];
  if (!top) return;
  const marked: Element[] = [];
  const watchers: MutationObserver[] = [];
  const mark = (el: Element, keep: Element) => {
    if (el === keep || el.hasAttribute("inert") || el.tagName === "SCRIPT" || el.tagName === "STYLE") return;
    el.setAttribute("inert", "");
    marked.push(el);
  };
  for (let node: Element = top.backdrop; node.parentElement && node !== document.body; node = node.parentElement) {
    const keep = node;
    const parent = node.parentElement;
    for (const sibling of Array.from(parent.children)) mark(sibling, keep);
    const watcher = new MutationObserver((records) => {
      for (const r of records) for (const added of Array.from(r.addedNodes)) if (added instanceof Element) mark(added, keep);
    });
    watcher.observe(parent, { childList: true });
    watchers.push(watcher);
  }
  isolation = { marked, watchers };
}

const TABBABLE = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable='true']";

// The controls Tab stops at inside a dialog, in document order: enabled,
// shown, not taken out of the order, not below a closed fold, and one radio
// button per group (the checked one, else the first).
function tabbables(panel: HTMLElement): HTMLElement[] {
  const all = Array.from(panel.querySelectorAll<HTMLElement>(TABBABLE)).filter((el) => {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest("[inert]")) return false;
    if (el instanceof HTMLInputElement && el.type === "hidden") return false;
    return el.getClientRects().length > 0;
  });
  return all.filter((el) => {
    if (!(el instanceof HTMLInputElement) || el.type !== "radio" || !el.name) return true;
    const group = all.filter((o) => o instanceof HTMLInputElement && o.type === "radio" && o.name === el.name) as HTMLInputElement[];
    const checked = group.find((o) => o.checked);
    return checked ? checked === el : group[0] === el;
  });
}

// The button Enter presses: the footer's main one.
function defaultButton(panel: HTMLElement): HTMLButtonElement | null {
  return panel.querySelector<HTMLButtonElement>(":scope > .dialog-footer button.primary");
}

export function Dialog({
  title,
  description,
  onClose,
  busy = false,
  closableWhileBusy = false,
  footer,
  variant = "default",
  children,
}: DialogProps) {
  const titleId = useId();
  const backdrop = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const closableRef = useRef(closableWhileBusy);
  closableRef.current = closableWhileBusy;
  // The control inside that last had the focus: a field disabled while the
  // dialog works loses it, and gets it back when the work is done.
  const lastFocused = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const own = panel.current;
    const outer = backdrop.current;
    if (!own || !outer) return;
    const entry: OpenDialog = { backdrop: outer, panel: own };
    // A dialog that opens together with one inside it comes before it (the
    // inner one's effect runs first).
    const inside = openDialogs.findIndex((d) => own.contains(d.backdrop));
    openDialogs.splice(inside < 0 ? openDialogs.length : inside, 0, entry);
    isolateInnermost();
    const innermost = () => openDialogs[openDialogs.length - 1] === entry;
    if (innermost()) own.focus();
    const onKey = (e: KeyboardEvent) => {
      if (!innermost() || e.defaultPrevented) return;
      if (e.key === "Escape" && (!busyRef.current || closableRef.current)) {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key === "Tab") {
        const stops = tabbables(own);
        const active = document.activeElement as HTMLElement | null;
        const index = active ? stops.indexOf(active) : -1;
        // From something inside that Tab does not stop at (clicked text, a
        // control taken out of the order) the browser's own step goes on.
        if (index < 0 && active && active !== own && own.contains(active)) return;
        const step = tabStep(e, stops.length, index);
        if (step === null) return;
        e.preventDefault();
        (step < 0 ? own : stops[step]).focus();
        return;
      }
      if (confirmsDefault(e, e.target as HTMLElement) && own.contains(e.target as Node)) {
        const button = defaultButton(own);
        if (!button) return;
        e.preventDefault();
        if (!button.disabled) button.click();
      }
    };
    // Focus that gets out anyway (a click on the backdrop, the browser's own
    // controls) comes back to the dialog.
    const onFocus = (e: FocusEvent) => {
      if (!innermost() || !(e.target instanceof HTMLElement)) return;
      if (own.contains(e.target)) lastFocused.current = e.target === own ? null : e.target;
      else own.focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      isolateInnermost();
      previous?.focus?.();
    };
  }, [titleId]);

  useEffect(() => {
    const own = panel.current;
    if (busy || !own || openDialogs[openDialogs.length - 1]?.panel !== own) return;
    if (own.contains(document.activeElement)) return;
    const last = lastFocused.current;
    const usable = last && last.isConnected && own.contains(last) && !(last as HTMLButtonElement).disabled;
    // Without scrolling: the control was in sight when it was used, and what
    // the work brought into sight meanwhile (its error) stays there.
    (usable ? last : own).focus({ preventScroll: true });
  }, [busy]);

  return (
    <div className={`dialog-backdrop dialog-${variant}`} ref={backdrop}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={panel}>
        <header className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label="关闭" disabled={busy && !closableWhileBusy} onClick={onClose}>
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
