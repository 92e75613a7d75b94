import { useEffect, useRef } from "react";
import { CloseIcon } from "./Icons";

export const TOAST_MS = 6000;

// Shown for TOAST_MS from its first render: a new `onClose` from a parent's
// re-render does not start the time again (a new toast comes with a new key).
export function Toast({ text, onClose }: { text: string; onClose: () => void }) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const timer = window.setTimeout(() => close.current(), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, []);
  return (
    <div className="toast" role="status" aria-live="polite">
      <span>{text}</span>
      <button type="button" className="icon-button" aria-label="关闭通知" onClick={onClose}>
        <CloseIcon />
      </button>
    </div>
  );
}
