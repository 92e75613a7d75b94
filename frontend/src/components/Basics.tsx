// Small shared pieces of every page.
import type { ReactNode } from "react";
import { cutName } from "../core/format";
import { InboxIcon, InfoIcon, OkIcon, WarnIcon } from "./Icons";

export type NoteTone = "info" | "warn" | "ok";

export function Note({ tone = "info", children }: { tone?: NoteTone; children: ReactNode }) {
  const icon = tone === "warn" ? <WarnIcon /> : tone === "ok" ? <OkIcon /> : <InfoIcon />;
  return (
    <div className={`note note-${tone}`}>
      {icon}
      <div>{children}</div>
    </div>
  );
}

// A name as a list shows it (a provider's, an account's): on one line, cut
// with "…" where its place ends, the whole name in its tooltip.
export function ClippedName({ name }: { name: string }) {
  return (
    <span className="clipped-name" title={name}>
      {name}
    </span>
  );
}

// What an operation says once done: its first line leads, the rest follow.
export interface Report {
  tone: NoteTone;
  lines: string[];
}

export function ReportNote({ report }: { report: Report }) {
  return (
    <Note tone={report.tone}>
      <strong>{report.lines[0]}</strong>
      {report.lines.slice(1).map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </Note>
  );
}

// A name a sentence says (a confirmation's, a list of what a change touches):
// where no box ends to cut it, cut by characters with "…", the whole name in
// its tooltip.
export function NameInSentence({ name }: { name: string }) {
  return <span title={name}>{cutName(name)}</span>;
}

export type PillTone = "ok" | "warn" | "danger" | "muted" | "info";

export function Pill({ tone = "muted", children }: { tone?: PillTone; children: ReactNode }) {
  return <span className={`pill pill-${tone}`}>{children}</span>;
}

export function Spinner({ label }: { label?: string }) {
  return <span className="spinner" role={label ? "status" : undefined} aria-label={label} />;
}

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="page-header">
      <div>
        <h1>{title}</h1>
        {subtitle && <p className="subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </div>
  );
}

export function Card({ title, right, children }: { title?: ReactNode; right?: ReactNode; children?: ReactNode }) {
  return (
    <section className="card">
      {(title || right) && (
        <header className="card-header">
          {title && <h2>{title}</h2>}
          {right && <div>{right}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function FormField({
  label,
  hint,
  error,
  children,
}: {
  label: string;
  hint?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
}) {
  return (
    <label className="form-field">
      <span className="form-label">{label}</span>
      {children}
      {hint && <span className="form-hint">{hint}</span>}
      {error && (
        <span className="form-error" role="alert">
          {error}
        </span>
      )}
    </label>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
}: {
  icon?: ReactNode;
  title: string;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="empty-state">
      <div className="empty-icon">{icon ?? <InboxIcon />}</div>
      <h2>{title}</h2>
      {description && <p>{description}</p>}
      {action}
    </div>
  );
}

export function LoadingPlaceholder({ rows = 3 }: { rows?: number }) {
  return (
    <div className="loading-placeholder" role="status" aria-label="正在加载">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="skeleton-row" />
      ))}
    </div>
  );
}
