// Formatters shared by every page.

export function formatTime(value: unknown): string {
  if (value === null || value === undefined || value === "") return "时间未知";
  let date: Date;
  if (typeof value === "number") date = new Date(value * 1000);
  // RFC 3339 allows nine digits of the second; not every engine reads more than three.
  else if (typeof value === "string") date = new Date(value.replace(/(\.\d{3})\d+/, "$1"));
  else if (value instanceof Date) date = value;
  else return "时间未知";
  if (Number.isNaN(date.getTime())) return "时间未知";
  return new Intl.DateTimeFormat("zh-CN", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  }).format(date);
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 100 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return "—";
  const total = Math.round(ms / 1000);
  if (total < 1) return "不到 1 秒";
  if (total < 60) return `${total} 秒`;
  if (total < 3600) {
    const m = Math.floor(total / 60);
    const s = total % 60;
    return s === 0 ? `${m} 分` : `${m} 分 ${s} 秒`;
  }
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return m === 0 ? `${h} 小时` : `${h} 小时 ${m} 分`;
}

// Elapsed seconds as m:ss, or h:mm:ss from one hour on.
export function formatClock(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatMoney(usd: number): string {
  return new Intl.NumberFormat(undefined, { style: "currency", currency: "USD", maximumFractionDigits: 2 }).format(usd);
}

// A name put into a Chinese sentence: a Latin name stands apart from the
// Chinese words before it ("迁移到 Kavex"), a Chinese one does not ("迁移到官方会员").
export function afterChinese(name: string): string {
  return /^[A-Za-z0-9]/.test(name) ? ` ${name}` : name;
}

// Names as a person reads them: "提示词 2" before "提示词 10", Chinese by its reading.
const NAME_ORDER = new Intl.Collator("zh-CN", { numeric: true });

export function compareNames(a: string, b: string): number {
  return NAME_ORDER.compare(a, b);
}

// A name where no style can cut it (the text of a drop-down's option): at
// most `max` characters, the last of them "…" when it is longer.
export function cutName(name: string, max = 40): string {
  const chars = Array.from(name);
  return chars.length <= max ? name : `${chars.slice(0, max - 1).join("")}…`;
}
