// The dialog that picks the credential of a configuration: a personal key of
// the signed-in account, or the key stored on this machine.
import { useEffect, useMemo, useState } from "react";
import { agentConfig } from "../../api/commands";
import { Note, Pill } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import type { Snapshot } from "../../core/types";
import { GroupChips } from "./GroupPriorityEditor";
import { KeyEditor } from "./KeyEditor";
import { KeyFilterBar } from "./KeyFilterBar";
import {
  filterKeys,
  keyState,
  maskKey,
  modelCompatibility,
  NO_FILTER,
  parseGroups,
  quotaText,
  searching,
  STATE_LABELS,
  usabilityReason,
  type CredentialSelection,
  type KeyFilter,
  type UserKey,
} from "./keyModel";
import { usePersonalKeyList } from "./usePersonalKeyList";

function belongs(snap: Snapshot, s: CredentialSelection | null): boolean {
  if (!s || !snap.signed_in) return false;
  const ref = s.credentialRef;
  return ref.issuer === snap.settings.issuer && (ref.subject === snap.account_subject || (ref.source === "external" && !ref.subject));
}

function selectionOf(snap: Snapshot, k: UserKey): CredentialSelection {
  const g = parseGroups(k.group);
  return {
    credentialRef: {
      source: "user",
      issuer: String(snap.settings.issuer ?? ""),
      subject: snap.account_subject ?? "",
      id: k.id,
      local_handle: null,
    },
    key: k,
    name: k.name,
    mask: maskKey(k.key),
    groups: g.valid ? g.groups : [],
  };
}

// What the chosen key may reach, and the way to change its groups.
function KeyLimits({ k, writable, onEdit }: { k: UserKey; writable: boolean; onEdit: () => void }) {
  const limits = k.model_limits
    .split(",")
    .map((m) => m.trim())
    .filter(Boolean);
  const models = !k.model_limits_enabled ? "未启用" : limits.length ? limits.join("、") : "已启用，未返回模型列表";
  return (
    <section className="key-limits" aria-label="分组与访问限制">
      <div className="key-limits-head">
        <strong>分组与访问限制</strong>
        <button type="button" className="button small" disabled={!writable} onClick={onEdit}>
          编辑分组设置
        </button>
      </div>
      <span className="muted">
        模型限制：{models} · 跨分组重试：{k.cross_group_retry ? "已启用" : "未启用"}
      </span>
    </section>
  );
}

export function KeyPicker({
  snap,
  onClose,
  onSelect,
  current,
  model = null,
  personalOnly = false,
}: {
  snap: Snapshot;
  onClose: () => void;
  onSelect: (selection: CredentialSelection) => void;
  current: CredentialSelection | null;
  model?: string | null;
  personalOnly?: boolean;
}) {
  const [filter, setFilter] = useState<KeyFilter>(NO_FILTER);
  const [chosen, setChosen] = useState<UserKey | null>(null);
  const [stored, setStored] = useState<CredentialSelection | null>(null);
  const [storedChosen, setStoredChosen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [editingGroups, setEditingGroups] = useState<number | null>(null);
  const [createdNote, setCreatedNote] = useState(false);
  const list = usePersonalKeyList(snap, true, searching(filter));
  const writable = snap.user_key_write_available;

  useEffect(() => {
    if (belongs(snap, current) && current) {
      if (current.key) setChosen(current.key);
      else {
        setStored(current);
        setStoredChosen(true);
      }
      return;
    }
    if (!personalOnly && snap.has_cli_key && snap.settings.cli_key_source !== "user") {
      agentConfig
        .defaultCredentialRef()
        .then((ref) => {
          const cli = snap.settings.cli_key_source === "cli";
          const groups = snap.settings.selection_group ? [String(snap.settings.selection_group)] : [];
          setStored({
            credentialRef: ref as CredentialSelection["credentialRef"],
            key: null,
            name: cli ? "当前应用专用密钥" : "当前手动导入密钥",
            mask: maskKey(String(snap.settings.cli_key_masked ?? "")),
            groups,
          });
        })
        .catch(() => undefined);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A change of the keys elsewhere clears the choice.
  useEffect(() => {
    if (list.revision > 0) setChosen(null);
  }, [list.revision]);

  const rows = useMemo(() => filterKeys(list.data.items, filter, list.page), [list.data.items, filter, list.page]);
  const pages = Math.max(1, Math.ceil(list.data.total / Math.max(1, list.data.page_size)));
  const reason = storedChosen ? null : usabilityReason(chosen, writable);
  const settled = !list.loading && !list.error;
  const canConfirm =
    settled &&
    (storedChosen
      ? !!stored && (stored.credentialRef.source !== "user" || writable)
      : !!chosen && !reason && !!snap.account_subject);

  const confirm = () => {
    if (!canConfirm) return;
    if (storedChosen && stored) onSelect(stored);
    else if (chosen) onSelect(selectionOf(snap, chosen));
    onClose();
  };

  return (
    <>
      <Dialog
        title="选择用于安装或切换的密钥"
        description="选择保留在本次草稿中。可保存供此工具下次使用，或在连接时应用。"
        variant="wide"
        onClose={onClose}
        footer={
          <>
            <span className="muted">确认后可保存或应用</span>
            <button type="button" className="button" onClick={onClose}>
              取消
            </button>
            <button type="button" className="button primary" disabled={!canConfirm} onClick={confirm}>
              使用此密钥
            </button>
          </>
        }
      >
        {stored && (
          <label className="key-card">
            <input type="radio" name="key" checked={storedChosen} onChange={() => setStoredChosen(true)} />
            <span>
              <strong>{stored.name}</strong> <span className="mono">{stored.mask}</span>
              <span className="muted">
                {stored.credentialRef.source === "user"
                  ? "本机保存的个人密钥；分组与限制将在使用时重新检查。"
                  : "来源独立管理；分组与限制将由原生预检确认。"}
              </span>
            </span>
          </label>
        )}
        <div className="picker-head">
          <h3>个人密钥</h3>
          <button type="button" className="button small" disabled={!snap.signed_in || !writable} onClick={() => setCreating(true)}>
            ＋ 创建并选择
          </button>
        </div>
        {createdNote && <Note tone="ok">密钥已创建并加入本次选择。取消配置不会自动删除该密钥。</Note>}
        {!snap.signed_in ? (
          <Note>登录后可选择个人密钥。默认自动配置会在安装时引导登录。</Note>
        ) : !snap.user_key_read_available ? (
          <Note tone="warn">当前授权不能读取个人密钥，请重新登录授权。</Note>
        ) : (
          <>
            <KeyFilterBar filter={filter} onChange={setFilter} keys={list.data.items} />
            <p className="muted">
              搜索与筛选覆盖账户可见的全部密钥。共 {list.data.total} 条记录
              {searching(filter) ? "，正在显示匹配结果。" : `，当前第 ${list.page} 页。`}
            </p>
            <ErrorBanner error={list.error} />
            {rows.length === 0 && !list.loading ? (
              <Note>
                {list.data.total === 0 ? "暂无个人密钥" : "本页没有匹配的个人密钥"} 调整筛选条件或翻页，也可创建新的密钥。
              </Note>
            ) : (
              <div role="radiogroup" aria-label="个人密钥">
                {rows.map((k) => {
                  const state = keyState(k);
                  const why = usabilityReason(k, writable);
                  const picked = !storedChosen && chosen?.id === k.id;
                  return (
                    <div className="key-choice" key={k.id}>
                      <label className="key-card">
                        <input
                          type="radio"
                          name="key"
                          checked={picked}
                          onChange={() => {
                            setStoredChosen(false);
                            setChosen(k);
                          }}
                        />
                        <span>
                          <strong>{k.name || "未命名密钥"}</strong> <Pill tone={state === "available" ? "ok" : "muted"}>{STATE_LABELS[state]}</Pill>
                          <span className="mono">
                            {k.key} ·{" "}
                            {k.unlimited_quota
                              ? "不限令牌额度"
                              : `${quotaText(k.remain_quota, Number(snap.settings.quota_per_unit) || 0)} 剩余`}
                          </span>
                          <GroupChips value={k.group} />
                          {why && <span className="muted">{why}</span>}
                        </span>
                      </label>
                      {picked && <KeyLimits k={k} writable={writable} onEdit={() => setEditingGroups(k.id)} />}
                    </div>
                  );
                })}
              </div>
            )}
            {chosen && !storedChosen && !rows.some((k) => k.id === chosen.id) && (
              <p className="muted">
                本次已选择：{chosen.name} · {chosen.key}。可翻页查看其他密钥。
              </p>
            )}
            {chosen && !storedChosen && model && (
              <Note tone={modelCompatibility(chosen, model, list.options).tone}>
                {modelCompatibility(chosen, model, list.options).text}
              </Note>
            )}
            {chosen && !snap.account_subject && <Note tone="warn">缺少账户身份信息，请刷新登录状态后再选择个人密钥。</Note>}
            <div className="key-pager">
              <button type="button" className="button small" disabled={list.page <= 1} onClick={() => list.setPage(list.page - 1)}>
                上一页
              </button>
              <span>
                第 {list.page} / {pages} 页 · 本页显示 {rows.length} 条
              </span>
              <button type="button" className="button small" disabled={list.page >= pages} onClick={() => list.setPage(list.page + 1)}>
                下一页
              </button>
            </div>
          </>
        )}
      </Dialog>
      {editingGroups !== null && (
        <KeyEditor
          snap={snap}
          keyId={editingGroups}
          groupSettings
          onClose={() => setEditingGroups(null)}
          onSaved={(k) => {
            setEditingGroups(null);
            setStoredChosen(false);
            setChosen(k);
          }}
        />
      )}
      {creating && (
        <KeyEditor
          snap={snap}
          keyId={null}
          createAndSelect
          onClose={() => setCreating(false)}
          onSaved={(k) => {
            setCreating(false);
            setStoredChosen(false);
            setChosen(k);
            setCreatedNote(true);
          }}
        />
      )}
    </>
  );
}
