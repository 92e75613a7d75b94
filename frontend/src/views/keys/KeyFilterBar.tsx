// The filter of a personal key list: name search, state and group.
import type { ReactNode } from "react";
import { groupChoices, STATE_LABELS, type KeyFilter, type KeyState, type UserKey } from "./keyModel";

export function KeyFilterBar({
  filter,
  onChange,
  keys,
  children,
}: {
  filter: KeyFilter;
  onChange: (filter: KeyFilter) => void;
  keys: UserKey[];
  children?: ReactNode;
}) {
  return (
    <div className="key-filter">
      <input
        type="search"
        placeholder="搜索密钥名称"
        aria-label="搜索密钥名称"
        value={filter.search}
        onChange={(e) => onChange({ ...filter, search: e.target.value })}
      />
      <select aria-label="状态" value={filter.status} onChange={(e) => onChange({ ...filter, status: e.target.value as KeyFilter["status"] })}>
        <option value="all">全部状态</option>
        {(["available", "disabled", "expired", "exhausted"] as KeyState[]).map((s) => (
          <option key={s} value={s}>
            {STATE_LABELS[s]}
          </option>
        ))}
      </select>
      <select aria-label="分组" value={filter.group} onChange={(e) => onChange({ ...filter, group: e.target.value })}>
        <option value="">全部分组</option>
        {groupChoices(keys).map((g) => (
          <option key={g} value={g}>
            {g}
          </option>
        ))}
      </select>
      {children}
    </div>
  );
}
