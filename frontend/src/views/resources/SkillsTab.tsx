// The skill library with each skill's state in the four clients, the client
// folders the library does not manage, and the uninstall backups. Enabling
// copies a skill into the client's skills folder with a receipt; disabling
// takes the copy out again, keeping a verified copy first. Skills come in
// from a folder, from a client, or from a public GitHub repository (named, or
// found in the skill directory the site names) at the commit and content that
// were previewed.
import { useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { skillLibrary } from "../../api/commands";
import type { SkillView } from "../../api/generated/commands";
import { EmptyState, LoadingPlaceholder, Pill } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { VirtualRow } from "../../components/VirtualRow";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { useSnapshot } from "../../state/SnapshotProvider";
import { LibraryNotes, TabToolbar } from "./parts";
import { DirectoryDialog, RemoteInstallDialog, RemoteUpdateDialog } from "./RemoteSkillDialogs";
import {
  LIBRARY_CLIENTS,
  clientLabel,
  filterSkills,
  libraryHasFolder,
  skillTargetWord,
  skillToggleOf,
  sortUnmanagedSkills,
} from "./resourcesModel";
import { useLibrary } from "./useLibrary";

type Remote = { kind: "install" } | { kind: "directory" } | { kind: "update"; skill: SkillView };

export function SkillsTab() {
  const lib = useLibrary(skillLibrary.list);
  // A build whose site names no directory service has nothing to search.
  const directory = !!useSnapshot().snap?.site.skill_directory_url;
  const [working, setWorking] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [remote, setRemote] = useState<Remote | null>(null);
  const [manifest, setManifest] = useState<{ skill: SkillView; text: string | null; error: ErrorValue | null } | null>(null);
  const [uninstalling, setUninstalling] = useState<SkillView | null>(null);
  const managed = lib.data?.managed;
  const shown = useMemo(() => filterSkills(managed ?? [], search), [managed, search]);
  const found = lib.data?.unmanaged;
  const unmanaged = useMemo(() => sortUnmanagedSkills(found ?? []), [found]);

  // One change at a time, with what it is doing said beside the toolbar.
  const act = (doing: string, work: () => Promise<string | null | void>) => {
    setWorking(doing);
    return lib.act(work).finally(() => setWorking(null));
  };

  const readDocument = async (skill: SkillView) => {
    setManifest({ skill, text: null, error: null });
    try {
      const text = await skillLibrary.read(skill.id);
      setManifest((d) => (d?.skill.id === skill.id ? { ...d, text } : d));
    } catch (e) {
      setManifest((d) => (d?.skill.id === skill.id ? { ...d, error: toErrorValue(e) } : d));
    }
  };

  return (
    <section aria-label="技能">
      <TabToolbar lib={lib} working={working}>
        <button
          type="button"
          className="button primary"
          disabled={lib.busy}
          onClick={() =>
            void act("正在导入并校验技能…", async () => {
              const record = await skillLibrary.importFolder();
              return record ? `已导入技能“${record.name}”。` : null;
            })
          }
        >
          导入文件夹
        </button>
        <button type="button" className="button" disabled={lib.busy} onClick={() => setRemote({ kind: "install" })}>
          从 GitHub 安装
        </button>
        {directory && (
          <button type="button" className="button" disabled={lib.busy} onClick={() => setRemote({ kind: "directory" })}>
            搜索技能目录
          </button>
        )}
      </TabToolbar>
      {!directory && <p className="form-hint">此版本没有配置技能目录服务，无法搜索技能目录；可以用“从 GitHub 安装”按仓库地址安装技能。</p>}
      <LibraryNotes lib={lib} warnings={lib.data?.warnings} />
      {!lib.data && lib.loading ? (
        <LoadingPlaceholder rows={4} />
      ) : (
        lib.data && (
          <>
            {lib.data.managed.length === 0 ? (
              <EmptyState
                title="技能库还没有技能"
                description="导入含有 SKILL.md 的文件夹、客户端已有的技能，或从 GitHub 安装；启用后复制到客户端的技能目录。"
              />
            ) : (
              <>
                <div className="resource-filters">
                  <label>
                    <span>搜索</span>
                    <input type="search" aria-label="搜索技能" value={search} placeholder="名称、说明或目录" onChange={(e) => setSearch(e.target.value)} />
                  </label>
                  <span className="resource-count">
                    {shown.length === lib.data.managed.length ? `共 ${shown.length} 项` : `${shown.length} / ${lib.data.managed.length} 项`}
                  </span>
                </div>
                {shown.length === 0 ? (
                  <EmptyState title="没有匹配的技能" />
                ) : (
                  <SkillList
                    skills={shown}
                    busy={lib.busy}
                    onToggle={(skill, client, enabled) =>
                      void act(enabled ? "正在复制并校验技能…" : "正在停用并保留副本…", async () => {
                        await skillLibrary.toggle(skill.id, skill.revision, client, enabled);
                        return enabled
                          ? `已在 ${clientLabel(client)} 中启用“${skill.name}”。`
                          : `已在 ${clientLabel(client)} 中停用“${skill.name}”。`;
                      })
                    }
                    onDocument={(skill) => void readDocument(skill)}
                    onUpdate={(skill) => setRemote({ kind: "update", skill })}
                    onUninstall={setUninstalling}
                  />
                )}
              </>
            )}
            <Subsection
              title="客户端中的其他技能"
              hint="这些技能目录不由资源库管理；纳入后资源库保存一份副本，客户端目录保持不变。"
              action="纳入资源库"
              doing="正在导入并校验技能…"
              busy={lib.busy}
              act={act}
              items={unmanaged.map((u) => ({
                key: u.id,
                label: `${u.name}（${clientLabel(u.agent)}）`,
                title: u.name,
                client: u.agent,
                note: u.directory,
                description: u.description,
                // The library keeps one skill per folder name: one it has already cannot come in again.
                work: libraryHasFolder(lib.data?.managed ?? [], u.directory)
                  ? undefined
                  : async () => `已将“${(await skillLibrary.importExisting(u.id)).name}”纳入资源库。`,
                unavailable: "资源库中已有同名技能",
              }))}
            />
            <Subsection
              title="卸载备份"
              hint="卸载和更新前的技能保存在这里；恢复会复制回资源库，备份保留。"
              action="恢复"
              doing="正在恢复技能…"
              busy={lib.busy}
              act={act}
              items={lib.data.backups.map((b) => ({
                key: b.id,
                label: b.id,
                title: b.directory,
                note: b.id,
                work: async () => `已从备份恢复“${(await skillLibrary.restore(b.id)).name}”。`,
              }))}
            />
          </>
        )
      )}
      {manifest && (
        <Dialog title={`${manifest.skill.name} · SKILL.md`} variant="drawer" onClose={() => setManifest(null)}>
          <ErrorBanner error={manifest.error} />
          {manifest.text === null && !manifest.error ? (
            <LoadingPlaceholder rows={4} />
          ) : (
            manifest.text !== null && <pre className="resource-document selectable">{manifest.text}</pre>
          )}
        </Dialog>
      )}
      {uninstalling && (
        <ConfirmDialog
          title="卸载技能"
          confirmLabel="卸载"
          danger
          busy={lib.busy}
          onClose={() => setUninstalling(null)}
          onConfirm={() => {
            const skill = uninstalling;
            void act("正在卸载技能…", async () => {
              const backup = await skillLibrary.uninstall(skill.id, skill.revision);
              return `已卸载“${skill.name}”，备份 ${backup.id} 可随时恢复。`;
            }).then(() => setUninstalling(null));
          }}
        >
          <p>“{uninstalling.name}”将移到资源库的卸载备份中，可随时恢复。请先在所有客户端中停用它。</p>
        </ConfirmDialog>
      )}
      {remote?.kind === "install" && (
        <RemoteInstallDialog onClose={() => setRemote(null)} onDone={(text) => finishRemote(text)} />
      )}
      {remote?.kind === "directory" && <DirectoryDialog onClose={() => setRemote(null)} onDone={(text) => finishRemote(text)} />}
      {remote?.kind === "update" && (
        <RemoteUpdateDialog skill={remote.skill} onClose={() => setRemote(null)} onDone={(text) => finishRemote(text)} />
      )}
    </section>
  );

  function finishRemote(text: string) {
    setRemote(null);
    void lib.act(async () => text);
  }
}

function SkillList({
  skills,
  busy,
  onToggle,
  onDocument,
  onUpdate,
  onUninstall,
}: {
  skills: SkillView[];
  busy: boolean;
  onToggle: (skill: SkillView, client: string, enabled: boolean) => void;
  onDocument: (skill: SkillView) => void;
  onUpdate: (skill: SkillView) => void;
  onUninstall: (skill: SkillView) => void;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: skills.length,
    getScrollElement: () => parent.current,
    estimateSize: () => 132,
    overscan: 4,
    initialRect: { width: 800, height: 420 },
    getItemKey: (i) => skills[i].id,
  });
  return (
    <div ref={parent} className="resource-scroll" role="list" aria-label="技能列表">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const skill = skills[item.index];
          return (
            <VirtualRow key={item.key} item={item} measure={virtualizer.measureElement}>
              <div className="resource-row" role="listitem" aria-label={skill.name}>
                <div className="resource-main">
                  <div className="resource-title">
                    <strong>{skill.name}</strong>
                    <span className="muted selectable">{skill.directory}</span>
                  </div>
                  {skill.description && <p className="resource-detail">{skill.description}</p>}
                  <div className="skill-targets" role="group" aria-label={`${skill.name} 在各客户端`}>
                    {LIBRARY_CLIENTS.map((client) => {
                      const state = skill.targets[client];
                      const word = skillTargetWord(state);
                      const toggle = skillToggleOf(state);
                      return (
                        <span key={client} className="skill-target">
                          <span className="skill-target-client">{clientLabel(client)}</span>
                          <Pill tone={word.tone}>{word.word}</Pill>
                          {toggle && (
                            <button
                              type="button"
                              className="link-button"
                              disabled={busy}
                              aria-label={`${toggle === "enable" ? "启用" : "停用"} ${skill.name}（${clientLabel(client)}）`}
                              onClick={() => onToggle(skill, client, toggle === "enable")}
                            >
                              {toggle === "enable" ? "启用" : "停用"}
                            </button>
                          )}
                        </span>
                      );
                    })}
                  </div>
                </div>
                <div className="resource-actions">
                  <button type="button" className="button" onClick={() => onDocument(skill)}>
                    SKILL.md
                  </button>
                  {/* Only a skill from a repository has somewhere to look for an update. */}
                  {skill.remote && (
                    <button type="button" className="button" disabled={busy} onClick={() => onUpdate(skill)}>
                      检查更新
                    </button>
                  )}
                  <button type="button" className="button danger" disabled={busy} onClick={() => onUninstall(skill)}>
                    卸载
                  </button>
                </div>
              </div>
            </VirtualRow>
          );
        })}
      </div>
    </div>
  );
}

// A list below the library (the clients' other skill folders, the backups),
// each item with one action.
interface SubsectionItem {
  key: string;
  label: string;
  title: string;
  client?: string;
  note: string;
  description?: string;
  // None: the action cannot be done for this item, and `unavailable` says why.
  work?: () => Promise<string>;
  unavailable?: string;
}

function Subsection({
  title,
  hint,
  action,
  doing,
  items,
  busy,
  act,
}: {
  title: string;
  hint: string;
  action: string;
  doing: string;
  items: SubsectionItem[];
  busy: boolean;
  act: (doing: string, work: () => Promise<string>) => Promise<void>;
}) {
  if (items.length === 0) return null;
  return (
    <section className="resource-subsection" aria-label={title}>
      <h3>{title}</h3>
      <p className="form-hint">{hint}</p>
      <ul className="resource-list">
        {items.map((item) => (
          <li key={item.key} className="resource-row" aria-label={item.label}>
            <div className="resource-main">
              <div className="resource-title">
                <strong>{item.title}</strong>
                {item.client && <Pill tone="info">{clientLabel(item.client)}</Pill>}
                <span className="muted selectable">{item.note}</span>
              </div>
              {item.description && <p className="resource-detail">{item.description}</p>}
            </div>
            <div className="resource-actions">
              {item.work ? (
                <button type="button" className="button" disabled={busy} onClick={() => void act(doing, item.work!)}>
                  {action}
                </button>
              ) : (
                <Pill tone="muted">{item.unavailable}</Pill>
              )}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
