// The prompts of the library and the prompt file of each client. A client has
// at most one enabled prompt: enabling writes its text into the client's file
// (the file's earlier text kept by the library) and disabling puts that text
// back. Only a disabled prompt is edited or deleted. The list draws only the
// rows in view, so hundreds of prompts scroll as the sessions list does.
import { useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { promptLibrary } from "../../api/commands";
import type { PromptFile, PromptListing, PromptView } from "../../api/generated/commands";
import { EmptyState, FormField, Pill } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { VirtualRow } from "../../components/VirtualRow";
import { splitMessage } from "../../core/errors";
import { useOneAtATime } from "../../state/useOneAtATime";
import { ClientOptions, ClientSelect, EditorDialog, LibraryBody, LibraryNotes, TabToolbar } from "./parts";
import {
  PROMPT_FILE_NAMES,
  clientLabel,
  filterPrompts,
  promptStateWord,
  type ClientFilter,
  type LibraryClient,
} from "./resourcesModel";
import { useLibrary, type Library } from "./useLibrary";

const fileName = (client: string) => PROMPT_FILE_NAMES[client as LibraryClient] ?? "";

export function PromptsTab() {
  const lib = useLibrary(promptLibrary.list);
  const [client, setClient] = useState<ClientFilter>("all");
  const [search, setSearch] = useState("");
  const [editor, setEditor] = useState<{ prompt: PromptView | null } | null>(null);
  const [viewing, setViewing] = useState<PromptView | null>(null);
  const [deleting, setDeleting] = useState<PromptView | null>(null);
  const prompts = lib.data?.prompts;
  const shown = useMemo(() => filterPrompts(prompts ?? [], client, search), [prompts, client, search]);

  return (
    <section aria-label="提示词">
      <TabToolbar lib={lib}>
        <button type="button" className="button primary" disabled={lib.busy} onClick={() => setEditor({ prompt: null })}>
          新建提示词
        </button>
      </TabToolbar>
      <LibraryNotes lib={lib} warnings={lib.data?.warnings} />
      {lib.data && <PromptFiles files={lib.data.files} lib={lib} />}
      <LibraryBody
        lib={lib}
        count={prompts?.length ?? 0}
        empty={{ title: "还没有提示词", description: "新建一个提示词，或导入客户端当前的提示词文件；启用后写入该客户端的提示词文件。" }}
      >
        {lib.data && (
          <>
            <div className="resource-filters">
              <label>
                <span>客户端</span>
                <select aria-label="按客户端筛选" value={client} onChange={(e) => setClient(e.target.value as ClientFilter)}>
                  <option value="all">全部客户端</option>
                  <ClientOptions />
                </select>
              </label>
              <label>
                <span>搜索</span>
                <input type="search" aria-label="搜索提示词" value={search} placeholder="名称、说明或编号" onChange={(e) => setSearch(e.target.value)} />
              </label>
              <span className="resource-count">
                {shown.length === lib.data.prompts.length ? `共 ${shown.length} 个` : `${shown.length} / ${lib.data.prompts.length} 个`}
              </span>
            </div>
            {shown.length === 0 ? (
              <EmptyState title="没有匹配的提示词" />
            ) : (
              <PromptList
                prompts={shown}
                busy={lib.busy}
                onView={setViewing}
                onToggle={(p, enabled) =>
                  void lib.change(
                    () => promptLibrary.toggle(p.client, p.id, enabled),
                    enabled ? `已启用“${p.name}”，写入 ${clientLabel(p.client)} 的 ${fileName(p.client)}。` : `已停用“${p.name}”，${fileName(p.client)} 已恢复原内容。`,
                  )
                }
                onEdit={(p) => setEditor({ prompt: p })}
                onDelete={setDeleting}
              />
            )}
          </>
        )}
      </LibraryBody>
      {editor && (
        <PromptEditor
          prompt={editor.prompt}
          onClose={() => setEditor(null)}
          onSaved={(listing, name) => {
            setEditor(null);
            lib.show(listing, `已保存“${name}”。`);
          }}
        />
      )}
      {viewing && (
        <Dialog title={viewing.name} variant="drawer" onClose={() => setViewing(null)}>
          <p className="muted">
            {clientLabel(viewing.client)} · {promptStateWord(viewing.state).word}
          </p>
          {viewing.description && <p>{viewing.description}</p>}
          <p className="form-hint selectable">启用后写入：{viewing.target_file}</p>
          <pre className="resource-document selectable">{viewing.content}</pre>
        </Dialog>
      )}
      {deleting && (
        <ConfirmDialog
          title="删除提示词"
          confirmLabel="删除"
          danger
          busy={lib.busy}
          onClose={() => setDeleting(null)}
          onConfirm={() => {
            const p = deleting;
            void lib.change(() => promptLibrary.remove(p.client, p.id), `已删除“${p.name}”。`).then(() => setDeleting(null));
          }}
        >
          <p>从资源库删除“{deleting.name}”。它未启用，客户端的提示词文件不会改变。</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

// Why a file cannot be read, in the program's words; the system's own words
// (an I/O failure's) closed in the details under them.
function FileProblem({ text }: { text: string }) {
  const { own, raw } = splitMessage(text);
  return (
    <div className="prompt-file-error">
      <p className="selectable">{own || raw}</p>
      {own && raw && (
        <details>
          <summary>查看技术详情</summary>
          <code className="selectable">{raw}</code>
        </details>
      )}
    </div>
  );
}

function PromptFiles({ files, lib }: { files: PromptFile[]; lib: Library<PromptListing> }) {
  return (
    <ul className="prompt-files" aria-label="客户端提示词文件">
      {files.map((f) => (
        <li key={f.client} className="prompt-file">
          <strong>
            {clientLabel(f.client)} · {fileName(f.client)}
          </strong>
          <span className="prompt-file-state">{f.error ? "无法读取" : !f.exists ? "文件不存在" : f.has_content ? "有内容" : "文件为空"}</span>
          <span className="prompt-file-path selectable" title={f.path}>
            {f.path}
          </span>
          <button
            type="button"
            className="button"
            disabled={lib.busy || !f.has_content}
            onClick={() =>
              void lib.change(
                () => promptLibrary.importCurrent(f.client),
                `已导入 ${clientLabel(f.client)} 当前的 ${fileName(f.client)}，新提示词未启用。`,
              )
            }
          >
            导入当前内容
          </button>
          {f.error && <FileProblem text={f.error} />}
        </li>
      ))}
    </ul>
  );
}

function PromptList({
  prompts,
  busy,
  onView,
  onToggle,
  onEdit,
  onDelete,
}: {
  prompts: PromptView[];
  busy: boolean;
  onView: (p: PromptView) => void;
  onToggle: (p: PromptView, enabled: boolean) => void;
  onEdit: (p: PromptView) => void;
  onDelete: (p: PromptView) => void;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: prompts.length,
    getScrollElement: () => parent.current,
    estimateSize: () => 84,
    overscan: 5,
    initialRect: { width: 800, height: 420 },
    getItemKey: (i) => `${prompts[i].client}:${prompts[i].id}`,
  });
  return (
    <div ref={parent} className="resource-scroll" role="list" aria-label="提示词列表">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const p = prompts[item.index];
          const state = promptStateWord(p.state);
          const on = p.state !== "disabled";
          return (
            <VirtualRow key={item.key} item={item} measure={virtualizer.measureElement}>
              <div className="resource-row" role="listitem" aria-label={`${p.name}（${clientLabel(p.client)}）`}>
                <div className="resource-main">
                  <div className="resource-title">
                    <strong>{p.name}</strong>
                    <Pill tone="info">{clientLabel(p.client)}</Pill>
                    <Pill tone={state.tone}>{state.word}</Pill>
                  </div>
                  <p className="resource-detail">{p.description || fileName(p.client)}</p>
                </div>
                <div className="resource-actions">
                  <button type="button" className="button" onClick={() => onView(p)}>
                    查看
                  </button>
                  <button type="button" className={on ? "button" : "button primary"} disabled={busy} onClick={() => onToggle(p, !on)}>
                    {on ? "停用" : "启用"}
                  </button>
                  {!on && (
                    <>
                      <button type="button" className="button" disabled={busy} onClick={() => onEdit(p)}>
                        编辑
                      </button>
                      <button type="button" className="button danger" disabled={busy} onClick={() => onDelete(p)}>
                        删除
                      </button>
                    </>
                  )}
                </div>
              </div>
            </VirtualRow>
          );
        })}
      </div>
    </div>
  );
}

function PromptEditor({
  prompt,
  onClose,
  onSaved,
}: {
  prompt: PromptView | null;
  onClose: () => void;
  onSaved: (listing: PromptListing, name: string) => void;
}) {
  const [client, setClient] = useState(prompt?.client ?? "codex");
  const [name, setName] = useState(prompt?.name ?? "");
  const [description, setDescription] = useState(prompt?.description ?? "");
  const [content, setContent] = useState(prompt?.content ?? "");
  const { busy, error, alive, run } = useOneAtATime();
  const save = () =>
    void run(async () => {
      const listing = await promptLibrary.save({
        id: prompt?.id ?? null,
        client,
        name,
        description,
        content,
        expected_revision: prompt?.revision ?? null,
      });
      if (alive.current) onSaved(listing, name.trim() || name);
    });
  return (
    <EditorDialog title={prompt ? "编辑提示词" : "新建提示词"} busy={busy} error={error} saveLabel="保存" onClose={onClose} onSave={save}>
      <div className="resource-form-grid">
        <ClientSelect label="客户端" value={client} disabled={busy || prompt !== null} onChange={setClient} />
        <FormField label="名称">
          <input value={name} disabled={busy} onChange={(e) => setName(e.target.value)} />
        </FormField>
      </div>
      <FormField label="说明">
        <input value={description} disabled={busy} onChange={(e) => setDescription(e.target.value)} />
      </FormField>
      <FormField label="内容" hint={`启用后替换 ${clientLabel(client)} 的 ${fileName(client)} 全部内容；停用时恢复原内容。`}>
        <textarea className="resource-textarea" value={content} disabled={busy} spellCheck={false} onChange={(e) => setContent(e.target.value)} />
      </FormField>
    </EditorDialog>
  );
}
