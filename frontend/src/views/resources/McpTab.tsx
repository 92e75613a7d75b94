// The MCP servers of every client beside the library's own copies. A server
// the library keeps is enabled (written into its client's file) or disabled
// (taken out of it, the copy kept); only a disabled copy is edited or removed.
// Values that look secret come masked, and of variables and headers only the
// names: their values are typed into password fields and never shown back.
import { useMemo, useState } from "react";
import { mcpLibrary } from "../../api/commands";
import type { McpServerList, McpServerView } from "../../api/generated/commands";
import { Note, Pill } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { useOneAtATime } from "../../state/useOneAtATime";
import { ClientSelect, EditorDialog, LibraryBody, LibraryNotes, TabToolbar } from "./parts";
import {
  clientLabel,
  mcpFormOf,
  mcpRowKind,
  mcpStateWord,
  newMcpForm,
  saveServerInput,
  sortMcpServers,
  transportLabel,
  type FieldRow,
  type McpForm,
} from "./resourcesModel";
import { useLibrary } from "./useLibrary";

export function McpTab() {
  const lib = useLibrary(mcpLibrary.list);
  const [editor, setEditor] = useState<{ server: McpServerView | null } | null>(null);
  const [removing, setRemoving] = useState<McpServerView | null>(null);
  const listed = lib.data?.servers;
  const servers = useMemo(() => sortMcpServers(listed ?? []), [listed]);
  const label = (s: McpServerView) => `${s.id}（${clientLabel(s.source)}）`;

  return (
    <section aria-label="MCP 服务器">
      <TabToolbar lib={lib}>
        <button type="button" className="button primary" disabled={lib.busy} onClick={() => setEditor({ server: null })}>
          添加服务器
        </button>
      </TabToolbar>
      <LibraryNotes lib={lib} warnings={lib.data?.warnings} />
      <LibraryBody
        lib={lib}
        count={servers.length}
        empty={{
          title: "还没有 MCP 服务器",
          description: "在这里添加服务器后按客户端启用；客户端里已有的服务器会列在这里，可纳入资源库管理。",
        }}
      >
        <ul className="resource-list" aria-label="MCP 服务器列表">
          {servers.map((s) => {
            const kind = mcpRowKind(s);
            const state = mcpStateWord(s);
            return (
              <li key={`${s.source}:${s.id}`} className="resource-row" aria-label={label(s)}>
                <div className="resource-main">
                  <div className="resource-title">
                    <strong className="selectable">{s.id}</strong>
                    <Pill tone="info">{clientLabel(s.source)}</Pill>
                    <Pill tone={state.tone}>{state.word}</Pill>
                  </div>
                  <p className="resource-detail selectable">
                    {transportLabel(s.transport)}：{s.transport === "stdio" ? [s.command ?? "", ...s.args].join(" ") : (s.url ?? "")}
                  </p>
                  {s.env_keys.length > 0 && <p className="resource-detail">环境变量：{s.env_keys.join("、")}（值不显示）</p>}
                  {s.header_keys.length > 0 && <p className="resource-detail">请求头：{s.header_keys.join("、")}（值不显示）</p>}
                </div>
                <div className="resource-actions">
                  {kind === "client" && (
                    <button
                      type="button"
                      className="button"
                      disabled={lib.busy}
                      onClick={() => void lib.change(() => mcpLibrary.import(s.id, s.source), `已将 ${label(s)} 纳入资源库。`)}
                    >
                      纳入资源库
                    </button>
                  )}
                  {kind === "on" && (
                    <button
                      type="button"
                      className="button"
                      disabled={lib.busy}
                      onClick={() =>
                        void lib.change(() => mcpLibrary.toggle(s.id, s.source, false), `已在 ${clientLabel(s.source)} 中停用 ${s.id}。`)
                      }
                    >
                      停用
                    </button>
                  )}
                  {kind === "off" && (
                    <>
                      <button
                        type="button"
                        className="button primary"
                        disabled={lib.busy}
                        onClick={() =>
                          void lib.change(() => mcpLibrary.toggle(s.id, s.source, true), `已在 ${clientLabel(s.source)} 中启用 ${s.id}。`)
                        }
                      >
                        启用
                      </button>
                      <button type="button" className="button" disabled={lib.busy} onClick={() => setEditor({ server: s })}>
                        编辑
                      </button>
                      <button type="button" className="button danger" disabled={lib.busy} onClick={() => setRemoving(s)}>
                        移除
                      </button>
                    </>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      </LibraryBody>
      {editor && (
        <McpEditor
          server={editor.server}
          onClose={() => setEditor(null)}
          onSaved={(list, form) => {
            setEditor(null);
            lib.show(list, `已保存 ${form.id}（${clientLabel(form.source)}）的本地副本；启用后写入客户端。`);
          }}
        />
      )}
      {removing && (
        <ConfirmDialog
          title="移除 MCP 本地副本"
          confirmLabel="移除"
          danger
          busy={lib.busy}
          onClose={() => setRemoving(null)}
          onConfirm={() => {
            const s = removing;
            void lib.change(() => mcpLibrary.remove(s.id, s.source), `已移除 ${label(s)} 的本地副本。`).then(() => setRemoving(null));
          }}
        >
          <p>从资源库移除 {label(removing)}。该服务器已停用，客户端配置不会改变。</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function McpEditor({
  server,
  onClose,
  onSaved,
}: {
  server: McpServerView | null;
  onClose: () => void;
  onSaved: (list: McpServerList, form: McpForm) => void;
}) {
  const [form, setForm] = useState<McpForm>(() => (server ? mcpFormOf(server) : newMcpForm()));
  const { busy, error, alive, run } = useOneAtATime();
  const set = (patch: Partial<McpForm>) => setForm((f) => ({ ...f, ...patch }));
  const local = form.transport === "stdio";
  const hasMasked = [form.command, form.url, ...form.args].some((v) => v.includes("[已隐藏]"));

  const save = () =>
    void run(async () => {
      const list = await mcpLibrary.save(saveServerInput(form, server));
      if (alive.current) onSaved(list, form);
    });

  return (
    <EditorDialog
      title={server ? "编辑 MCP 服务器" : "添加 MCP 服务器"}
      busy={busy}
      error={error}
      saveLabel="保存到资源库"
      onClose={onClose}
      onSave={save}
    >
      <p className="form-hint">保存只改变资源库中的副本；启用后才写入客户端配置。</p>
      <div className="resource-form-grid">
        <ClientSelect label="客户端" value={form.source} disabled={busy || server !== null} onChange={(source) => set({ source })} />
        <label className="form-field">
          <span className="form-label">名称</span>
          <input
            value={form.id}
            disabled={busy || server !== null}
            spellCheck={false}
            placeholder="例如 filesystem"
            onChange={(e) => set({ id: e.target.value })}
          />
          <span className="form-hint">字母、数字、连字符、下划线或点，最多 80 个字符。</span>
        </label>
        <label className="form-field">
          <span className="form-label">传输方式</span>
          <select value={form.transport} disabled={busy} onChange={(e) => set({ transport: e.target.value })}>
            <option value="stdio">本地进程（stdio）</option>
            <option value="http">HTTP</option>
            <option value="sse" disabled={form.source === "codex"}>
              {form.source === "codex" ? "SSE（Codex 不支持）" : "SSE"}
            </option>
          </select>
        </label>
      </div>
      {local ? (
        <>
          <label className="form-field">
            <span className="form-label">启动命令</span>
            <input value={form.command} disabled={busy} spellCheck={false} placeholder="例如 npx" onChange={(e) => set({ command: e.target.value })} />
          </label>
          <fieldset className="resource-fieldset">
            <legend>启动参数</legend>
            {form.args.map((arg, i) => (
              <div key={i} className="resource-field-row">
                <input
                  aria-label={`参数 ${i + 1}`}
                  value={arg}
                  disabled={busy}
                  spellCheck={false}
                  onChange={(e) => set({ args: form.args.map((a, j) => (j === i ? e.target.value : a)) })}
                />
                <button
                  type="button"
                  className="button"
                  disabled={busy}
                  onClick={() => set({ args: form.args.filter((_, j) => j !== i) })}
                >
                  删除
                </button>
              </div>
            ))}
            <button type="button" className="link-button" disabled={busy} onClick={() => set({ args: [...form.args, ""] })}>
              添加参数
            </button>
          </fieldset>
          <FieldRows
            legend="环境变量"
            noun="环境变量"
            rows={form.env}
            busy={busy}
            onChange={(env) => set({ env })}
          />
        </>
      ) : (
        <>
          <label className="form-field">
            <span className="form-label">地址</span>
            <input
              value={form.url}
              disabled={busy}
              spellCheck={false}
              placeholder="https://…"
              onChange={(e) => set({ url: e.target.value })}
            />
          </label>
          <FieldRows legend="请求头" noun="请求头" rows={form.headers} busy={busy} onChange={(headers) => set({ headers })} />
        </>
      )}
      {hasMasked && <Note>显示为“[已隐藏]”的内容保持不变即可保留原值；如需修改，请填写完整的新值。</Note>}
    </EditorDialog>
  );
}

// Variables or headers: a saved one is known by its name only and is kept,
// replaced with a new value or removed; a new one gets a name and a value.
function FieldRows({
  legend,
  noun,
  rows,
  busy,
  onChange,
}: {
  legend: string;
  noun: string;
  rows: FieldRow[];
  busy: boolean;
  onChange: (rows: FieldRow[]) => void;
}) {
  const update = (i: number, patch: Partial<FieldRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <fieldset className="resource-fieldset">
      <legend>{legend}</legend>
      {rows.map((row, i) =>
        row.saved ? (
          <div key={`saved:${row.name}`} className="resource-field-row">
            <span className="resource-field-name selectable">{row.name}</span>
            <select
              aria-label={`${row.name} 的处理`}
              value={row.action}
              disabled={busy}
              onChange={(e) => update(i, { action: e.target.value as FieldRow["action"], value: "" })}
            >
              <option value="keep">保留已保存的值</option>
              <option value="replace">替换为新值</option>
              <option value="remove">删除</option>
            </select>
            {row.action === "replace" && (
              <input
                type="password"
                aria-label={`${row.name} 的新值`}
                autoComplete="new-password"
                spellCheck={false}
                value={row.value}
                disabled={busy}
                onChange={(e) => update(i, { value: e.target.value })}
              />
            )}
          </div>
        ) : (
          <div key={`new:${i}`} className="resource-field-row">
            <input
              aria-label={`${noun}名称`}
              value={row.name}
              disabled={busy}
              spellCheck={false}
              placeholder="名称"
              onChange={(e) => update(i, { name: e.target.value })}
            />
            <input
              type="password"
              aria-label={`${noun}的值`}
              autoComplete="new-password"
              spellCheck={false}
              placeholder="值"
              value={row.value}
              disabled={busy}
              onChange={(e) => update(i, { value: e.target.value })}
            />
            <button type="button" className="button" disabled={busy} onClick={() => onChange(rows.filter((_, j) => j !== i))}>
              删除
            </button>
          </div>
        ),
      )}
      <button
        type="button"
        className="link-button"
        disabled={busy}
        onClick={() => onChange([...rows, { name: "", value: "", saved: false, action: "replace" }])}
      >
        添加{noun}
      </button>
      <p className="form-hint">值保存在资源库和启用的客户端配置中，保存后不再显示。</p>
    </fieldset>
  );
}
