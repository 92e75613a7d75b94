import { useEffect, useRef, useState } from "react";
import { bannerText, type ErrorValue } from "../core/errors";

export function ErrorBanner({ error }: { error: ErrorValue | null | undefined }) {
  const [open, setOpen] = useState(true);
  const ref = useRef<HTMLDivElement>(null);
  const code = error?.code;
  const message = error?.message;
  useEffect(() => {
    setOpen(true);
    // A failure shown where the view is scrolled away (the top of a long
    // dialog whose buttons were just pressed) is brought into sight.
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [code, message]);
  if (!error) return null;
  const text = bannerText(error);
  return (
    <div className="error-banner" role="alert" ref={ref}>
      <strong>{text.headline}</strong>
      {text.detail.map((line) => (
        <p key={line}>{line}</p>
      ))}
      <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
        <summary>查看技术详情</summary>
        <code className="selectable">{text.technical}</code>
      </details>
    </div>
  );
}
