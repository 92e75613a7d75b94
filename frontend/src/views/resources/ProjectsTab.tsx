// Projects: named folders with a saved snapshot of what is switched on (each
// client's provider, the enabled MCP servers, skills and prompts). Applying a
// snapshot brings the clients back to it item by item and reports each step.
import { useState } from "react";
import { localProviders, mcpLibrary, projectLibrary, promptLibrary, skillLibrary } from "../../api/commands";
import type { ProjectList, ProjectView, SnapshotApplyResult } from "../../api/generated/commands";
import { FormField, Note, Pill } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { CallNote } from "../../ipc/callNote";
import { useOneAtATime } from "../../state/useOneAtATime";
import { EditorDialog, LibraryBody, LibraryNotes, TabToolbar } from "./parts";
import {
  appliedParts,
  appliedSummary,
  applyLineText,
  currentSnapshot,
  resourceNames,
  snapshotSummary,
  type ResourceNames,
} from "./resourcesModel";
import { useLibrary } from "./useLibrary";

async function readLibraries() {
  const [servers, skills, prompts] = await Promise.all([mcpLibrary.list(), skillLibrary.list(), promptLibrary.list()]);
  return { servers: servers.servers, skills: skills.managed, prompts: prompts.prompts };
}

// What is switched on now, read from the libraries and the providers.
async function readCurrentSnapshot() {
  const [{ servers, skills, prompts }, providers] = await Promise.all([readLibraries(), localProviders.list()]);
  return currentSnapshot(servers, skills, prompts, providers);
}

// The names the lists give the resources an application's lines speak of;
// without them the lines name their resources by id.
async function readResourceNames(): Promise<ResourceNames> {
  const { servers, skills, prompts } = await readLibraries().catch(() => ({ servers: [], skills: [], prompts: [] }));
  return resourceNames(servers, skills, prompts);
}

export function ProjectsTab() {
  const lib = useLibrary(projectLibrary.list);
  const [editor, setEditor] = useState<{ project: ProjectView | null } | null>(null);
  const [removing, setRemoving] = useState<ProjectView | null>(null);
  const [applying, setApplying] = useState<ProjectView | null>(null);
  const [applied, setApplied] = useState<{ project: ProjectView; result: SnapshotApplyResult; names: ResourceNames } | null>(
    null,
  );
  const [working, setWorking] = useState<string | null>(null);
  const projects = lib.data?.projects ?? [];

  const apply = (project: ProjectView) => {
    setWorking(`正在应用“${project.name}”的快照…`);
    void lib
      .act(async () => {
        const result = await projectLibrary.apply(project.id, new CallNote({ project: project.name }));
        setApplied({ project, result, names: await readResourceNames() });
        return null;
      })
      .finally(() => {
        setWorking(null);
        setApplying(null);
      });
  };

  return (
    <section aria-label="项目">
      <TabToolbar lib={lib} working={working}>
        <button type="button" className="button primary" disabled={lib.busy} onClick={() => setEditor({ project: null })}>
          添加项目
        </button>
      </TabToolbar>
      <LibraryNotes lib={lib} warnings={lib.data?.warnings} />
      <LibraryBody
        lib={lib}
        count={projects.length}
        empty={{
          title: "还没有项目",
          description: "添加项目目录并保存当前配置为快照；以后切换到该项目时，一次应用它的服务商、MCP 服务器、技能和提示词。",
        }}
      >
        <ul className="resource-list" aria-label="项目列表">
          {projects.map((p) => (
            <li key={p.id} className="resource-row" aria-label={p.name}>
              <div className="resource-main">
                <div className="resource-title">
                  <strong>{p.name}</strong>
                  {!p.exists && <Pill tone="warn">目录不存在</Pill>}
                </div>
                <p className="resource-detail selectable">{p.path}</p>
                <p className="resource-detail">{snapshotSummary(p.snapshot)}</p>
              </div>
              <div className="resource-actions">
                <button type="button" className="button primary" disabled={lib.busy || !p.snapshot} onClick={() => setApplying(p)}>
                  应用快照
                </button>
                <button type="button" className="button" disabled={lib.busy} onClick={() => setEditor({ project: p })}>
                  编辑
                </button>
                <button type="button" className="button danger" disabled={lib.busy} onClick={() => setRemoving(p)}>
                  移除
                </button>
              </div>
            </li>
          ))}
        </ul>
      </LibraryBody>
      {editor && (
        <ProjectEditor
          project={editor.project}
          onClose={() => setEditor(null)}
          onSaved={(list, name) => {
            setEditor(null);
            lib.show(list, `已保存项目“${name}”。`);
          }}
        />
      )}
      {applying && (
        <ConfirmDialog
          title="应用项目快照"
          confirmLabel="应用快照"
          busy={lib.busy}
          onClose={() => setApplying(null)}
          onConfirm={() => apply(applying)}
        >
          <p>按“{applying.name}”的快照切换服务商，并启用或停用资源库中的 MCP 服务器、技能和提示词；快照之外的资源会被停用。</p>
          <p className="muted">{snapshotSummary(applying.snapshot)}</p>
        </ConfirmDialog>
      )}
      {applied && <ApplyResult {...applied} onClose={() => setApplied(null)} />}
      {removing && (
        <ConfirmDialog
          title="移除项目"
          confirmLabel="移除"
          danger
          busy={lib.busy}
          onClose={() => setRemoving(null)}
          onConfirm={() => {
            const p = removing;
            void lib.change(() => projectLibrary.remove(p.id), `已移除项目“${p.name}”。`).then(() => setRemoving(null));
          }}
        >
          <p>从资源库移除项目“{removing.name}”及其快照；项目目录和客户端配置不会改变。</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function ApplyResult({
  project,
  result,
  names,
  onClose,
}: {
  project: ProjectView;
  result: SnapshotApplyResult;
  names: ResourceNames;
  onClose: () => void;
}) {
  const parts = appliedParts(result);
  const part = (title: string, lines: string[], tone: "ok" | "info" | "warn", lead?: string) =>
    lines.length > 0 && (
      <section className="apply-part" aria-label={title}>
        <h3>
          {title}（{lines.length}）
        </h3>
        <Note tone={tone}>
          {lead && <p>{lead}</p>}
          <ul className="resource-warnings">
            {lines.map((line, i) => (
              <li key={i} className="selectable">
                {applyLineText(line, names)}
              </li>
            ))}
          </ul>
        </Note>
      </section>
    );
  return (
    <Dialog
      title={`已应用“${project.name}”`}
      variant="wide"
      onClose={onClose}
      footer={
        <button type="button" className="button primary" onClick={onClose}>
          完成
        </button>
      }
    >
      <p>{appliedSummary(parts)}</p>
      {part("已更改", parts.applied, "ok")}
      {part("失败", parts.failed, "warn")}
      {part(
        "需要处理",
        parts.held,
        "warn",
        "客户端中的这些副本已被改动，为免覆盖未按快照更改。请先在资源库中处理，再重新应用快照。",
      )}
      {part("未更改", parts.unchanged, "info")}
    </Dialog>
  );
}

function ProjectEditor({
  project,
  onClose,
  onSaved,
}: {
  project: ProjectView | null;
  onClose: () => void;
  onSaved: (list: ProjectList, name: string) => void;
}) {
  const [path, setPath] = useState(project?.path ?? "");
  const [name, setName] = useState(project?.name ?? "");
  // A new project records what is switched on now; an edit keeps its snapshot unless asked.
  const [snapshot, setSnapshot] = useState<"current" | "keep" | "none">(project ? "keep" : "current");
  const { busy, error, alive, run } = useOneAtATime();

  const pick = () =>
    void run(async () => {
      const chosen = await projectLibrary.pickFolder();
      if (alive.current && chosen !== null) setPath(chosen);
    });
  const save = () =>
    void run(async () => {
      const list = await projectLibrary.save({
        id: project?.id ?? null,
        name,
        path,
        // Left out, the saved snapshot stays as it was.
        ...(snapshot === "current" ? { snapshot: await readCurrentSnapshot() } : {}),
      });
      if (alive.current) onSaved(list, name.trim() || list.projects.find((p) => p.path === path.trim())?.name || path);
    });

  return (
    <EditorDialog
      title={project ? "编辑项目" : "添加项目"}
      busy={busy}
      error={error}
      saveLabel="保存项目"
      canSave={path.trim() !== ""}
      onClose={onClose}
      onSave={save}
    >
      <FormField label="项目目录" hint={project ? "项目以目录区分；换目录请移除后重新添加。" : "本机上的绝对路径。"}>
        <div className="resource-field-row">
          <input value={path} disabled={busy || project !== null} spellCheck={false} onChange={(e) => setPath(e.target.value)} />
          {!project && (
            <button type="button" className="button" disabled={busy} onClick={pick}>
              选择目录
            </button>
          )}
        </div>
      </FormField>
      <FormField label="名称" hint="留空时使用目录名。">
        <input value={name} disabled={busy} onChange={(e) => setName(e.target.value)} />
      </FormField>
      <fieldset className="resource-fieldset">
        <legend>配置快照</legend>
        {project && (
          <label className="resource-choice">
            <input type="radio" name="snapshot" checked={snapshot === "keep"} disabled={busy} onChange={() => setSnapshot("keep")} />
            保留已保存的快照（{snapshotSummary(project.snapshot)}）
          </label>
        )}
        <label className="resource-choice">
          <input type="radio" name="snapshot" checked={snapshot === "current"} disabled={busy} onChange={() => setSnapshot("current")} />
          保存当前配置：各客户端正在使用的服务商，以及已启用的 MCP 服务器、技能和提示词
        </label>
        {!project && (
          <label className="resource-choice">
            <input type="radio" name="snapshot" checked={snapshot === "none"} disabled={busy} onChange={() => setSnapshot("none")} />
            暂不保存快照
          </label>
        )}
      </fieldset>
    </EditorDialog>
  );
}
