import { useEffect } from "react";
import { CloseIcon } from "./Icons";

export const TOAST_MS = 6000;

export function Toast({ text, onClose }: { text: string; onClose: () => void }) {
  useEffect(() => {
    const timer = window.setTimeout(onClose, TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [onClose]);
  return (
    <div className="toast" role="status" aria-live="polite">
      <span>{text}</span>
      <button type="button" className="icon-button" aria-label="关闭通知" onClick={onClose}>
        <CloseIcon />
      </button>
    </div>
  );
}
