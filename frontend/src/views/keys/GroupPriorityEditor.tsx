// The ordered groups of a key: dragged into place (or moved up and down with
// the buttons, from the keyboard), removed, added from the platform's groups.
// A value that cannot be read is kept and not edited.
import { useState } from "react";
import { FormField, Note } from "../../components/Basics";
import { GROUP_INVALID, parseGroups, retryOffered, writeGroups, type KeyGroupOption, type KeyOptions } from "./keyModel";

export function GroupChips({ value }: { value: string }) {
  const field = parseGroups(value);
  if (!field.valid) return <span className="chip chip-warn" title={GROUP_INVALID}>历史分组设置待确认</span>;
  if (field.groups.length === 0) return <span className="chip">未指定分组</span>;
  return (
    <span className="chips">
      {field.groups.map((g, i) => (
        <span className="chip" key={g} title={`优先级 ${i + 1}：${g}`}>
          {i + 1}. {g}
        </span>
      ))}
    </span>
  );
}

// A group as its choices read: "<id>" or "<id> · <description>".
function groupLabel(g: KeyGroupOption): string {
  return g.description ? `${g.id} · ${g.description}` : g.id;
}

// The single choice among the model catalog's groups that stands in where
// the deployment has no key options: the first entry keeps what the key has
// when that is not one listed group.
function CatalogGroupSelect({
  value,
  onChange,
  options,
  creating,
  retry,
  disabled,
}: {
  value: string;
  onChange: (value: string) => void;
  options: KeyOptions;
  creating: boolean;
  retry: boolean;
  disabled: boolean;
}) {
  const field = parseGroups(value);
  const listed = options.groups;
  const single = field.valid && field.groups.length === 1 && listed.some((g) => g.id === field.groups[0]) ? field.groups[0] : null;
  const several = field.valid && field.groups.length > 1;
  const kept = !field.valid
    ? "保留现有分组策略"
    : several
      ? `保留当前多分组：${field.groups.join(" → ")}`
      : field.groups.length === 1
        ? `${field.groups[0]} · 当前分组（目录未列出）`
        : creating
          ? "请选择分组…"
          : "保留当前平台默认分组";
  // "" is what the key has; "-" a creation's own "no group" once one is chosen.
  const selected = single ?? "";
  return (
    <div className="group-editor">
      <FormField label="选择分组">
        <select
          value={selected}
          disabled={disabled}
          onChange={(e) => {
            if (e.target.value === "-") onChange("");
            else if (e.target.value) onChange(writeGroups([e.target.value]));
          }}
        >
          {single === null ? <option value="">{kept}</option> : creating && <option value="-">请选择分组…</option>}
          {listed.map((g) => (
            <option key={g.id} value={g.id}>
              {groupLabel(g)}
            </option>
          ))}
        </select>
      </FormField>
      {!creating && several && (
        <Note tone="warn">当前使用多个分组。选择下方任一分组将替换为单分组，并关闭跨分组重试；不选择则保留原策略。</Note>
      )}
      {!field.valid && <Note tone="warn">现有分组策略无法解析，未作修改。选择平台分组会替换整套旧策略。</Note>}
      <p className="form-hint">
        {creating ? "已加载平台分组，创建时由平台校验可用权限。" : "已加载平台分组，保存时由平台校验可用权限。"}
        {!creating && retry && "当前跨分组重试已保留；切换分组后会关闭。"}
      </p>
    </div>
  );
}

export function GroupPriorityEditor({
  value,
  onChange,
  options,
  creating,
  defaultCreation,
  disabled,
  compact,
  retry,
  onRetryChange,
}: {
  value: string;
  onChange: (value: string) => void;
  options: KeyOptions | null;
  creating: boolean;
  defaultCreation: boolean;
  disabled: boolean;
  // The key editor's form holds the retry switch itself; outside it the list
  // comes with its hint and the switch.
  compact: boolean;
  retry: boolean;
  onRetryChange: (retry: boolean) => void;
}) {
  const [search, setSearch] = useState("");
  const [announce, setAnnounce] = useState("");
  // The group being dragged and the position it would drop on.
  const [dragged, setDragged] = useState<number | null>(null);
  const [over, setOver] = useState<number | null>(null);
  if (defaultCreation)
    return (
      <div className="group-default">
        <strong>平台默认分组</strong>
        <p>由平台按账户默认策略处理。创建后可在官网调整分组。</p>
      </div>
    );
  if (options?.source === "model_catalog_fallback" && options.capabilities.groups_read)
    return (
      <CatalogGroupSelect value={value} onChange={onChange} options={options} creating={creating} retry={retry} disabled={disabled} />
    );
  const field = parseGroups(value);
  const editable =
    !disabled && !!options?.available && options.capabilities.groups_read && options.capabilities.groups_write && field.valid;
  const groups = field.valid ? field.groups : [];
  const known = new Map((options?.groups ?? []).map((g) => [g.id, g]));
  const put = (next: string[]) => onChange(writeGroups(next));
  const move = (from: number, to: number) => {
    if (from === to || to < 0 || to >= groups.length) return;
    const next = [...groups];
    const [g] = next.splice(from, 1);
    next.splice(to, 0, g);
    put(next);
    setAnnounce(`${g} 已移动到优先级 ${to + 1}`);
  };
  const canRemoveLast = !!options?.policy.allow_empty_group;
  const needle = search.trim().toLowerCase();
  const addable = (options?.groups ?? []).filter(
    (g) =>
      !groups.includes(g.id) &&
      (!needle || g.id.toLowerCase().includes(needle) || (g.description ?? "").toLowerCase().includes(needle)),
  );
  const offered = retryOffered(groups, options);
  return (
    <div className="group-editor">
      {!compact && <p className="form-hint">按优先级排列，可拖动或使用上移、下移按钮。分组倍率由平台提供，仅供查看。</p>}
      {!field.valid && <Note tone="warn">{GROUP_INVALID}</Note>}
      {!options?.available && (
        <Note tone="warn">{(options ? "已保留当前分组。" : "分组信息暂不可用。") + "如需修改，请前往官网密钥管理。"}</Note>
      )}
      <ol className="group-list" aria-label="分组优先级">
        {groups.length === 0 && (
          <li className="muted">
            未指定分组
            {canRemoveLast ? "，平台允许使用账户默认路由策略。" : "；新建时需要平台确认可用策略。"}
          </li>
        )}
        {groups.map((g, i) => {
          const option = known.get(g);
          return (
            <li
              key={g}
              className={`group-item${dragged === i ? " group-dragged" : ""}${
                over === i && dragged !== null && dragged !== i ? (dragged > i ? " group-drop-before" : " group-drop-after") : ""
              }`}
              draggable={editable}
              onDragStart={(e) => {
                e.dataTransfer.effectAllowed = "move";
                e.dataTransfer.setData("text/plain", g);
                setDragged(i);
              }}
              onDragOver={(e) => {
                if (dragged === null) return;
                e.preventDefault();
                e.dataTransfer.dropEffect = "move";
                setOver(i);
              }}
              onDragLeave={() => setOver((o) => (o === i ? null : o))}
              onDrop={(e) => {
                e.preventDefault();
                if (dragged !== null) move(dragged, i);
                setDragged(null);
                setOver(null);
              }}
              onDragEnd={() => {
                setDragged(null);
                setOver(null);
              }}
            >
              {editable && (
                <span className="group-grip" aria-hidden="true" title="拖动调整优先级">
                  ⠿
                </span>
              )}
              <span className="group-rank">{i + 1}</span>
              <span className="group-id">{g}</span>
              {option?.description && <span className="muted">{option.description}</span>}
              {option && option.ratio !== null && option.ratio !== undefined && (
                <span className="muted">分组倍率 {option.ratio}×</span>
              )}
              {!option && <span className="muted">当前可用性尚未确认，保留原值</span>}
              {editable && (
                <span className="group-actions">
                  <button type="button" className="icon-button" aria-label={`上移 ${g}`} disabled={i === 0} onClick={() => move(i, i - 1)}>
                    ↑
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`下移 ${g}`}
                    disabled={i === groups.length - 1}
                    onClick={() => move(i, i + 1)}
                  >
                    ↓
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`移除分组 ${g}`}
                    disabled={groups.length === 1 && !canRemoveLast}
                    onClick={() => put(groups.filter((x) => x !== g))}
                  >
                    ×
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ol>
      <span className="sr-only" aria-live="polite">
        {announce}
      </span>
      {editable && (
        <div className="group-add">
          <input
            type="search"
            placeholder="搜索分组名称或说明"
            aria-label="搜索分组名称或说明"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <select
            aria-label="添加分组"
            value=""
            onChange={(e) => {
              if (e.target.value) put([...groups, e.target.value]);
            }}
          >
            <option value="">添加分组…</option>
            {addable.map((g) => (
              <option key={g.id} value={g.id}>
                {groupLabel(g)}
              </option>
            ))}
          </select>
        </div>
      )}
      {!compact &&
        (offered && editable ? (
          <label className="check">
            <input type="checkbox" checked={retry} onChange={(e) => onRetryChange(e.target.checked)} />
            跨分组重试
            <span className="form-hint">当前分组失败后，按平台支持的规则尝试后续分组。</span>
          </label>
        ) : (
          <p className="form-hint">
            跨分组重试：{retry ? "已启用（保留现有值）" : "未启用"}
            {editable ? "；当前策略不支持更改。" : "；需要个人密钥策略元数据后才能更改。"}
          </p>
        ))}
    </div>
  );
}
