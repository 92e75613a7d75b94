import { useEffect, useState } from "react";
import { bannerText, type ErrorValue } from "../core/errors";

export function ErrorBanner({ error }: { error: ErrorValue | null | undefined }) {
  const [open, setOpen] = useState(true);
  const code = error?.code;
  const message = error?.message;
  useEffect(() => setOpen(true), [code, message]);
  if (!error) return null;
  const text = bannerText(error);
  return (
    <div className="error-banner" role="alert">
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
