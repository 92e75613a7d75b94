// Skills from public GitHub repositories: named directly, found in the skill
// directory, or updated from the source a skill was installed from. Every
// road shows a preview first (the folder, the commit and its SKILL.md), and
// installs or updates exactly what was previewed: the back end refuses when
// the branch moved on or the content differs. One step runs at a time.
import { useEffect, useState, type ReactNode } from "react";
import { skillLibrary } from "../../api/commands";
import type { RemoteSkillPreview, RemoteSource, SkillSearchResult, SkillView } from "../../api/generated/commands";
import { FormField, LoadingPlaceholder, Note, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { CallNote } from "../../ipc/callNote";
import { useOneAtATime } from "../../state/useOneAtATime";
import { searchPaging, shortCommit, skillInstalledText, skillUpdatedText } from "./resourcesModel";

interface DoneProps {
  onClose: () => void;
  onDone: (message: string) => void;
}

function PreviewPanel({ preview }: { preview: RemoteSkillPreview }) {
  const { source } = preview;
  return (
    <section className="skill-preview" aria-label="技能预览">
      <h3>{preview.name}</h3>
      {preview.description && <p>{preview.description}</p>}
      <dl className="skill-preview-facts">
        <dt>仓库</dt>
        <dd className="selectable">{source.repository}</dd>
        <dt>目录</dt>
        <dd className="selectable">{source.path || "仓库根目录"}（{preview.directory}）</dd>
        <dt>提交</dt>
        <dd className="selectable" title={preview.commit}>
          {shortCommit(preview.commit)}
          {source.reference ? `（${source.reference}）` : "（默认分支）"}
        </dd>
      </dl>
      <Note tone="warn">技能中的脚本会被客户端使用，请只安装信任的仓库；安装的是此处预览的提交和内容。</Note>
      <pre className="resource-document selectable" aria-label="SKILL.md">
        {preview.document}
      </pre>
    </section>
  );
}

function Working({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="resource-working">
      <Spinner label={text} />
      {text}
    </p>
  );
}

// The install of a previewed skill, shared by the named and the directory roads.
function useInstall(onDone: (message: string) => void) {
  const step = useOneAtATime();
  const [doing, setDoing] = useState<string | null>(null);
  const go = (text: string, work: () => Promise<void>) => {
    setDoing(text);
    return step.run(work).finally(() => {
      if (step.alive.current) setDoing(null);
    });
  };
  const install = (preview: RemoteSkillPreview) =>
    go("正在按预览的提交下载并安装…", async () => {
      const record = await skillLibrary.install(preview.source, preview.commit, preview.revision, new CallNote({ commit: preview.commit }));
      if (step.alive.current) onDone(skillInstalledText(record.name, preview.commit));
    });
  return { ...step, doing, go, install };
}

type Install = ReturnType<typeof useInstall>;

// The dialog of one road: its step's error on top, closed (unless busy) by its
// first button, and `action` beside that.
function RemoteDialog({
  title,
  step,
  closeLabel = "取消",
  onClose,
  action,
  children,
}: {
  title: string;
  step: Install;
  closeLabel?: string;
  onClose: () => void;
  action: ReactNode;
  children: ReactNode;
}) {
  return (
    <Dialog
      title={title}
      variant="wide"
      busy={step.busy}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={step.busy} onClick={onClose}>
            {closeLabel}
          </button>
          {action}
        </>
      }
    >
      <ErrorBanner error={step.error} />
      {children}
    </Dialog>
  );
}

function InstallButton({ step, preview }: { step: Install; preview: RemoteSkillPreview }) {
  return (
    <button type="button" className="button primary" disabled={step.busy} onClick={() => void step.install(preview)}>
      {step.busy ? "正在安装…" : "安装到资源库"}
    </button>
  );
}

export function RemoteInstallDialog({ onClose, onDone }: DoneProps) {
  const [source, setSource] = useState<RemoteSource>({ repository: "", reference: "", path: "" });
  const [preview, setPreview] = useState<RemoteSkillPreview | null>(null);
  const step = useInstall(onDone);
  const edit = (patch: Partial<RemoteSource>) => {
    setSource((s) => ({ ...s, ...patch }));
    setPreview(null);
  };
  const look = () =>
    void step.go("正在从 GitHub 下载预览…", async () => {
      const shown = await skillLibrary.preview(source);
      if (step.alive.current) setPreview(shown);
    });
  return (
    <RemoteDialog
      title="从 GitHub 安装技能"
      step={step}
      onClose={onClose}
      action={
        preview ? (
          <InstallButton step={step} preview={preview} />
        ) : (
          <button type="button" className="button primary" disabled={step.busy || source.repository.trim() === ""} onClick={look}>
            {step.busy ? "正在预览…" : "预览"}
          </button>
        )
      }
    >
      <FormField label="仓库" hint="公开仓库的 owner/repo 或 GitHub 地址。">
        <input
          value={source.repository}
          disabled={step.busy}
          spellCheck={false}
          placeholder="owner/repo"
          onChange={(e) => edit({ repository: e.target.value })}
        />
      </FormField>
      <div className="resource-form-grid">
        <FormField label="Git 引用（可选）" hint="分支、标签或提交；留空使用默认分支。">
          <input value={source.reference} disabled={step.busy} spellCheck={false} onChange={(e) => edit({ reference: e.target.value })} />
        </FormField>
        <FormField label="技能目录（可选）" hint="仓库内含有 SKILL.md 的目录；留空为仓库根目录。">
          <input
            value={source.path}
            disabled={step.busy}
            spellCheck={false}
            placeholder="skills/example"
            onChange={(e) => edit({ path: e.target.value })}
          />
        </FormField>
      </div>
      <Working text={step.doing} />
      {preview && <PreviewPanel preview={preview} />}
    </RemoteDialog>
  );
}

export function DirectoryDialog({ onClose, onDone }: DoneProps) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<{ query: string; page: SkillSearchResult } | null>(null);
  const [preview, setPreview] = useState<RemoteSkillPreview | null>(null);
  const step = useInstall(onDone);
  const search = (text: string, offset: number) =>
    void step.go("正在查询技能目录…", async () => {
      const page = await skillLibrary.search(text, offset);
      if (step.alive.current) setResult({ query: text, page });
    });
  const paging = result ? searchPaging(result.page) : null;
  return (
    <RemoteDialog
      title="搜索技能目录"
      step={step}
      closeLabel="关闭"
      onClose={onClose}
      action={preview && <InstallButton step={step} preview={preview} />}
    >
      {preview ? (
        <>
          <p>
            <button type="button" className="link-button" disabled={step.busy} onClick={() => setPreview(null)}>
              ‹ 返回搜索结果
            </button>
          </p>
          <Working text={step.doing} />
          <PreviewPanel preview={preview} />
        </>
      ) : (
        <>
          <form
            className="directory-search"
            onSubmit={(e) => {
              e.preventDefault();
              search(query, 0);
            }}
          >
            <label className="form-field">
              <span className="form-label">技能名称</span>
              <input type="search" value={query} disabled={step.busy} onChange={(e) => setQuery(e.target.value)} />
            </label>
            <button type="submit" className="button primary" disabled={step.busy || query.trim() === ""}>
              搜索
            </button>
          </form>
          <Working text={step.doing} />
          {result && paging && (
            <section aria-label="搜索结果">
              <p className="muted">
                {result.page.total === 0 ? "没有找到匹配的技能。" : `共 ${result.page.total} 个结果，第 ${paging.from}–${paging.to} 个`}
              </p>
              <ul className="resource-list">
                {result.page.skills.map((hit) => (
                  <li key={hit.id} className="resource-row" aria-label={hit.name || hit.skill_id}>
                    <div className="resource-main">
                      <div className="resource-title">
                        <strong>{hit.name || hit.skill_id}</strong>
                        <span className="muted">{hit.installs} 次安装</span>
                      </div>
                      <p className="resource-detail selectable">
                        {hit.source.repository} · {hit.skill_id}
                      </p>
                    </div>
                    <div className="resource-actions">
                      <button
                        type="button"
                        className="button"
                        disabled={step.busy}
                        onClick={() =>
                          void step.go("正在从 GitHub 下载预览…", async () => {
                            const shown = await skillLibrary.previewDiscovered(hit.source, hit.skill_id);
                            if (step.alive.current) setPreview(shown);
                          })
                        }
                      >
                        预览
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
              {result.page.total > 0 && result.page.skills.length < Math.min(20, result.page.total - result.page.offset) && (
                <p className="form-hint">本页有条目缺少有效的 GitHub 来源，未显示。</p>
              )}
              <div className="button-row">
                <button
                  type="button"
                  className="button"
                  disabled={step.busy || paging.previous === null}
                  onClick={() => paging.previous !== null && search(result.query, paging.previous)}
                >
                  上一页
                </button>
                <button
                  type="button"
                  className="button"
                  disabled={step.busy || paging.next === null}
                  onClick={() => paging.next !== null && search(result.query, paging.next)}
                >
                  下一页
                </button>
              </div>
            </section>
          )}
        </>
      )}
    </RemoteDialog>
  );
}

export function RemoteUpdateDialog({ skill, onClose, onDone }: DoneProps & { skill: SkillView }) {
  const [source, setSource] = useState<RemoteSource | null>(null);
  const [preview, setPreview] = useState<RemoteSkillPreview | null>(null);
  const step = useInstall(onDone);
  const { go, alive } = step;
  useEffect(() => {
    void go("正在读取安装来源…", async () => {
      const found = await skillLibrary.remoteSource(skill.id);
      if (alive.current) setSource(found);
    });
    // Read once, when the dialog opens.
  }, [skill.id]);
  const same = preview !== null && preview.revision === skill.revision;
  return (
    <RemoteDialog
      title={`更新技能“${skill.name}”`}
      step={step}
      onClose={onClose}
      action={
        <>
          {source && !preview && (
            <button
              type="button"
              className="button primary"
              disabled={step.busy}
              onClick={() =>
                void go("正在从 GitHub 下载预览…", async () => {
                  const shown = await skillLibrary.preview(source);
                  if (alive.current) setPreview(shown);
                })
              }
            >
              {step.busy ? "正在检查…" : "检查远程版本"}
            </button>
          )}
          {preview && (
            <button
              type="button"
              className="button primary"
              disabled={step.busy}
              onClick={() =>
                void go("正在按预览的提交下载并更新…", async () => {
                  const record = await skillLibrary.update(
                    skill.id,
                    skill.revision,
                    preview.commit,
                    preview.revision,
                    new CallNote({ commit: preview.commit }),
                  );
                  if (alive.current) onDone(skillUpdatedText(record.name, preview.commit));
                })
              }
            >
              {step.busy ? "正在更新…" : "更新到此版本"}
            </button>
          )}
        </>
      }
    >
      <p className="form-hint">更新前请在所有客户端中停用此技能；旧版本会保存到卸载备份。</p>
      <Working text={step.doing} />
      {!source && step.busy && <LoadingPlaceholder rows={2} />}
      {source && !preview && (
        <p className="selectable">
          安装来源：{source.repository}
          {source.path ? ` / ${source.path}` : ""}
          {source.reference ? `（${source.reference}）` : "（默认分支）"}
        </p>
      )}
      {same && <Note tone="ok">远程内容与资源库中的版本相同。</Note>}
      {preview && <PreviewPanel preview={preview} />}
    </RemoteDialog>
  );
}
