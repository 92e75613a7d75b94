import { useEffect, useRef } from "react";
import { bannerText, type ErrorValue } from "../core/errors";

export function ErrorBanner({ error }: { error: ErrorValue | null | undefined }) {
  const banner = useRef<HTMLDivElement>(null);
  const code = error?.code;
  const message = error?.message;
  // A refusal answers a button that may sit far below the banner in a long
  // form or a small window: a new one is brought into sight, after a dialog
  // has given the focus back to that button (which scrolls to it).
  useEffect(() => {
    if (code === undefined) return;
    const frame = requestAnimationFrame(() => banner.current?.scrollIntoView?.({ block: "nearest" }));
    return () => cancelAnimationFrame(frame);
  }, [code, message]);
  if (!error) return null;
  const text = bannerText(error);
  return (
    <div ref={banner} className="error-banner" role="alert">
      <strong>{text.headline}</strong>
      {text.detail.map((line) => (
        <p key={line}>{line}</p>
      ))}
      {/* Closed until asked for, and again for each new error; none when there is nothing to add. */}
      {text.technical && (
        <details key={`${code}\u0000${message}`}>
          <summary>查看技术详情</summary>
          <code className="selectable">{text.technical}</code>
        </details>
      )}
    </div>
  );
}
