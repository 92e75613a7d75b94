// The sessions page, loaded on its first visit: every local chat session of
// Codex, Claude Code, Gemini CLI and OpenCode in one list, and a reader that
// pages through one session.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { sessions as api } from "../../api/commands";
import { EmptyState, LoadingPlaceholder, Note, PageHeader } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { Toast } from "../../components/Toast";
import { VirtualRow } from "../../components/VirtualRow";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatTime } from "../../core/format";
import {
  COLLAPSED_KEY,
  GROUP_KEY,
  LONG_TEXT_CHARS,
  PAGE_LIMIT,
  UNKNOWN_PROJECT,
  agentLabel,
  deleteArgs,
  filterSessions,
  groupSessions,
  kindLabel,
  libraryRows,
  messageMatches,
  readCollapsed,
  readGrouping,
  roleLabel,
  sessionAccessibleName,
  statisticsText,
  writeStored,
  type ClientFilter,
  type Grouping,
  type LibraryRow,
  type SessionBlock,
  type SessionDetail,
  type SessionMessage,
  type SessionRow,
} from "./sessionsModel";
import "./SessionsPage.css";

const storage = typeof window !== "undefined" ? window.localStorage : undefined;

type Pending = { kind: "archive" | "delete"; session: SessionRow } | null;

export default function SessionsPage() {
  const [rows, setRows] = useState<SessionRow[]>([]);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [client, setClient] = useState<ClientFilter>("all");
  const [search, setSearch] = useState("");
  const [grouping, setGrouping] = useState<Grouping>(() => readGrouping(storage));
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set(readCollapsed(storage)));
  const [reading, setReading] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [page, setPage] = useState<SessionDetail | null>(null);
  const [readerSearch, setReaderSearch] = useState("");
  const [pending, setPending] = useState<Pending>(null);
  const [loading, setLoading] = useState(true);
  const [readBusy, setReadBusy] = useState(false);
  const [readFailed, setReadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const scrollOffset = useRef(0);
  const sequence = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadList = useCallback(async () => {
    const seq = ++sequence.current;
    setError(null);
    setReading(false);
    setSelected(null);
    setPage(null);
    scrollOffset.current = 0;
    setLoading(true);
    try {
      const list = await api.list();
      if (!alive.current || seq !== sequence.current) return;
      setRows(list.sessions);
      setWarnings(list.warnings);
    } catch (e) {
      if (alive.current && seq === sequence.current) setError(toErrorValue(e));
    } finally {
      if (alive.current && seq === sequence.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadList();
  }, [loadList]);

  const filtered = useMemo(() => filterSessions(rows, client, search), [rows, client, search]);
  const groups = useMemo(() => groupSessions(filtered, grouping), [filtered, grouping]);
  const library = useMemo(() => libraryRows(groups, collapsed), [groups, collapsed]);

  // A new filter, search or grouping starts the library at its top.
  const changeClient = (c: ClientFilter) => {
    scrollOffset.current = 0;
    setClient(c);
  };
  const changeSearch = (text: string) => {
    scrollOffset.current = 0;
    setSearch(text);
  };
  const changeGrouping = (g: Grouping) => {
    scrollOffset.current = 0;
    setGrouping(g);
    writeStored(storage, GROUP_KEY, g);
  };
  const toggleGroup = (key: string) => {
    setCollapsed((prev) => {
      const next = new Set(prev);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      writeStored(storage, COLLAPSED_KEY, JSON.stringify([...next]));
      return next;
    });
  };

  const openSession = useCallback(async (id: string) => {
    const seq = ++sequence.current;
    setReading(true);
    setSelected(id);
    setPage(null);
    setError(null);
    setMessage(null);
    setReaderSearch("");
    setReadFailed(false);
    setReadBusy(true);
    try {
      const first = await api.read(id, 0, PAGE_LIMIT);
      if (!alive.current || seq !== sequence.current) return;
      setPage(first);
    } catch (e) {
      if (!alive.current || seq !== sequence.current) return;
      setReadFailed(true);
      setError(toErrorValue(e));
    } finally {
      if (alive.current && seq === sequence.current) setReadBusy(false);
    }
  }, []);

  const backToList = () => {
    ++sequence.current;
    setReading(false);
    setReadBusy(false);
    setReaderSearch("");
  };

  const loadMore = async () => {
    if (!page || !selected) return;
    const seq = sequence.current;
    setReadBusy(true);
    try {
      const next = await api.read(selected, page.messages.length, PAGE_LIMIT);
      if (!alive.current || seq !== sequence.current) return;
      if (next.revision !== page.revision) {
        setError({ code: "CONFIG_AMBIGUOUS", message: "会话已在客户端中变化，请重新选择会话后阅读。" });
        return;
      }
      setPage({ ...next, messages: [...page.messages, ...next.messages] });
    } catch (e) {
      if (alive.current && seq === sequence.current) setError(toErrorValue(e));
    } finally {
      if (alive.current && seq === sequence.current) setReadBusy(false);
    }
  };

  const runBusy = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      await work();
    } catch (e) {
      if (alive.current) setError(toErrorValue(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const current = page?.session ?? rows.find((r) => r.id === selected) ?? null;
  const position = selected ? filtered.findIndex((r) => r.id === selected) : -1;

  const copyResume = () =>
    runBusy(async () => {
      if (!selected) return;
      await api.copyResume(selected);
      setMessage("恢复命令已复制。在对应项目的终端中粘贴即可继续对话。");
    });
  const exportMarkdown = () =>
    runBusy(async () => {
      if (!selected) return;
      const path = await api.exportMarkdown(selected);
      if (path) setMessage(`已导出到 ${path}`);
    });
  const confirmPending = () =>
    runBusy(async () => {
      if (!pending) return;
      const { kind, session } = pending;
      if (kind === "archive") {
        await api.archive(session.id, !session.archived);
        setPending(null);
        await loadList();
        setMessage(session.archived ? "会话已取消归档。" : "会话已归档。");
      } else {
        const args = deleteArgs(session, page);
        await api.remove(args.id, args.revision);
        setPending(null);
        await loadList();
        setMessage("所选会话已删除，其他会话、关联目录及文件均保留。");
      }
    });

  return (
    <div className="page sessions-page">
      {!reading && (
        <>
          <PageHeader
            title="会话"
            subtitle="按项目查找本地对话，在独立阅读页继续查看上下文。"
            actions={
              <button type="button" className="button" disabled={loading || busy} onClick={() => void loadList()}>
                刷新会话
              </button>
            }
          />
          {warnings.length > 0 && (
            <Note tone="warn">
              <details>
                <summary>部分会话未完整读取（{warnings.length} 条提示）</summary>
                <ul className="session-warnings">
                  {warnings.map((w, i) => (
                    <li key={i}>{w}</li>
                  ))}
                </ul>
              </details>
            </Note>
          )}
        </>
      )}
      <ErrorBanner error={error} />
      {message && <Toast text={message} onClose={() => setMessage(null)} />}
      {!reading ? (
        <section className="session-library">
          <div className="session-filters">
            <label>
              <span>客户端</span>
              <select value={client} onChange={(e) => changeClient(e.target.value as ClientFilter)}>
                <option value="all">全部客户端</option>
                <option value="codex">Codex</option>
                <option value="claude">Claude Code</option>
                <option value="gemini">Gemini CLI</option>
                <option value="opencode">OpenCode</option>
              </select>
            </label>
            <label>
              <span>搜索会话</span>
              <input
                type="search"
                value={search}
                placeholder="标题、项目目录或会话 ID"
                onChange={(e) => changeSearch(e.target.value)}
              />
            </label>
            <label>
              <span>会话分组方式</span>
              <select value={grouping} onChange={(e) => changeGrouping(e.target.value as Grouping)}>
                <option value="project">按项目</option>
                <option value="time">按时间</option>
              </select>
            </label>
            <span className="session-count">{filtered.length} 个会话</span>
          </div>
          {loading ? (
            <LoadingPlaceholder rows={5} />
          ) : filtered.length === 0 ? (
            <EmptyState title="没有匹配的会话" description="在客户端开始对话，或调整筛选后刷新。" />
          ) : (
            <LibraryList
              key={`${client}|${search}|${grouping}`}
              rows={library}
              scrollOffset={scrollOffset}
              onToggle={toggleGroup}
              onOpen={(id) => void openSession(id)}
            />
          )}
        </section>
      ) : (
        <section className="session-reader" aria-label="会话内容">
          <div className="reader-nav">
            <button type="button" className="button" onClick={backToList}>
              ‹ 返回会话列表
            </button>
            <button
              type="button"
              className="button"
              disabled={readBusy || busy || position <= 0}
              onClick={() => void openSession(filtered[position - 1].id)}
            >
              上一会话
            </button>
            <button
              type="button"
              className="button"
              disabled={readBusy || busy || position < 0 || position >= filtered.length - 1}
              onClick={() => void openSession(filtered[position + 1].id)}
            >
              下一会话
            </button>
          </div>
          {page === null ? (
            readFailed ? (
              <EmptyState title="未能读取会话" description="返回列表刷新后重新打开。" />
            ) : (
              <LoadingPlaceholder rows={5} />
            )
          ) : (
            <Reader
              page={page}
              busy={busy}
              readBusy={readBusy}
              search={readerSearch}
              onSearch={setReaderSearch}
              onCopy={() => void copyResume()}
              onExport={() => void exportMarkdown()}
              onArchive={() => current && setPending({ kind: "archive", session: current })}
              onDelete={() => current && setPending({ kind: "delete", session: current })}
              onMore={() => void loadMore()}
            />
          )}
        </section>
      )}
      {pending && <PendingDialog pending={pending} busy={busy} onClose={() => setPending(null)} onConfirm={() => void confirmPending()} />}
    </div>
  );
}

function LibraryList({
  rows,
  scrollOffset,
  onToggle,
  onOpen,
}: {
  rows: LibraryRow[];
  scrollOffset: MutableRefObject<number>;
  onToggle: (key: string) => void;
  onOpen: (id: string) => void;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => parent.current,
    estimateSize: (i) => (rows[i].type === "group" ? 46 : 96),
    overscan: 5,
    initialRect: { width: 800, height: 550 },
    initialOffset: () => scrollOffset.current,
    getItemKey: (i) => {
      const row = rows[i];
      return row.type === "group" ? `g:${row.group.key}` : `s:${row.session.id}`;
    },
  });
  return (
    <div
      ref={parent}
      className="session-list"
      role="list"
      onScroll={(e) => {
        scrollOffset.current = e.currentTarget.scrollTop;
      }}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <VirtualRow key={item.key} item={item} measure={virtualizer.measureElement}>
              {row.type === "group" ? (
                <button
                  type="button"
                  className="session-group"
                  aria-expanded={!row.collapsed}
                  onClick={() => onToggle(row.group.key)}
                >
                  <span className="session-group-mark">{row.collapsed ? "›" : "⌄"}</span>
                  <span className="session-group-label">{row.group.label}</span>
                  <span className="session-group-count">{row.group.sessions.length} 个会话</span>
                </button>
              ) : (
                <SessionRowButton session={row.session} onOpen={onOpen} />
              )}
            </VirtualRow>
          );
        })}
      </div>
    </div>
  );
}

function SessionRowButton({ session, onOpen }: { session: SessionRow; onOpen: (id: string) => void }) {
  return (
    <button
      type="button"
      role="listitem"
      className="session-row"
      aria-label={sessionAccessibleName(session)}
      onClick={() => onOpen(session.id)}
    >
      <ToolLogo tool={session.agent} size={28} />
      <span className="session-row-text">
        <span className="session-title">{session.title}</span>
        <span className="session-project">{session.project || UNKNOWN_PROJECT}</span>
        <span className="session-meta">
          {agentLabel(session.agent)}
          {session.archived ? " · 已归档" : ""} · {formatTime(session.updated_at)} · {session.message_count} 条记录
        </span>
      </span>
    </button>
  );
}

function Reader({
  page,
  busy,
  readBusy,
  search,
  onSearch,
  onCopy,
  onExport,
  onArchive,
  onDelete,
  onMore,
}: {
  page: SessionDetail;
  busy: boolean;
  readBusy: boolean;
  search: string;
  onSearch: (s: string) => void;
  onCopy: () => void;
  onExport: () => void;
  onArchive: () => void;
  onDelete: () => void;
  onMore: () => void;
}) {
  const session = page.session;
  const shown = useMemo(() => page.messages.filter((m) => messageMatches(m, search)), [page.messages, search]);
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => parent.current,
    estimateSize: () => 220,
    overscan: 3,
    initialRect: { width: 800, height: 550 },
  });
  useEffect(() => {
    parent.current?.scrollTo({ top: 0 });
  }, [search]);
  const stats = statisticsText(page.statistics);
  return (
    <div className="reader">
      <header className="reader-head">
        <ToolLogo tool={session.agent} size={32} />
        <div className="reader-title">
          <span className="session-agent">{agentLabel(session.agent)}</span>
          <h1>{session.title}</h1>
          <span className="session-project">{session.project || UNKNOWN_PROJECT}</span>
        </div>
        <div className="reader-actions">
          <button type="button" className="button" disabled={busy || !page.resume_command} onClick={onCopy}>
            复制恢复命令
          </button>
          <button type="button" className="button" disabled={busy} onClick={onExport}>
            导出 Markdown
          </button>
          <details className="reader-manage">
            <summary>管理会话</summary>
            <div className="reader-manage-menu">
              {session.agent === "codex" && (
                <button type="button" className="button" disabled={busy} onClick={onArchive}>
                  {session.archived ? "取消归档" : "归档会话"}
                </button>
              )}
              <button type="button" className="button danger" disabled={busy} onClick={onDelete}>
                删除会话
              </button>
            </div>
          </details>
        </div>
      </header>
      <div className="reader-info">
        <label className="reader-search">
          <span>查找已加载的消息</span>
          <input
            type="search"
            value={search}
            placeholder="搜索正文、工具名称或输出"
            onChange={(e) => onSearch(e.target.value)}
          />
        </label>
        <details>
          <summary>会话信息与读取提示</summary>
          <p>会话命令和工具输出仅供阅读。恢复命令请自行在对应项目终端运行。</p>
          {stats && <p>{stats}</p>}
          {!page.resume_command && <p>此会话暂不支持生成恢复命令。</p>}
          {page.warnings.map((w, i) => (
            <p key={i} className="reader-warning">
              {w}
            </p>
          ))}
        </details>
      </div>
      <div ref={parent} className="reader-messages">
        {shown.length === 0 ? (
          <EmptyState title={search ? "已加载的消息中没有匹配内容。" : "此会话没有可显示的消息。"} />
        ) : (
          <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((item) => (
              <VirtualRow key={item.key} item={item} measure={virtualizer.measureElement}>
                <MessageView message={shown[item.index]} searching={search !== ""} />
              </VirtualRow>
            ))}
          </div>
        )}
      </div>
      <footer className="reader-footer">
        <span>
          已加载 {page.messages.length} / {page.total} 条记录
        </span>
        {page.messages.length < page.total && (
          <button type="button" className="button" disabled={readBusy || busy} onClick={onMore}>
            {readBusy ? "正在加载…" : "加载更多消息"}
          </button>
        )}
      </footer>
    </div>
  );
}

function MessageView({ message, searching }: { message: SessionMessage; searching: boolean }) {
  return (
    <article className={`session-message role-${message.role}`}>
      <header>
        <strong>{roleLabel(message.role)}</strong>
        {message.timestamp && <time>{formatTime(message.timestamp)}</time>}
      </header>
      {message.blocks.map((block, i) => (
        <BlockView key={i} block={block} searching={searching} />
      ))}
    </article>
  );
}

function BlockView({ block, searching }: { block: SessionBlock; searching: boolean }) {
  const [expanded, setExpanded] = useState(false);
  if (block.data_url) {
    return (
      <figure className="session-image">
        <img src={block.data_url} alt={block.text} />
        <figcaption>{block.text}</figcaption>
      </figure>
    );
  }
  if (block.kind === "thinking" || block.kind === "tool_call" || block.kind === "tool_result") {
    return (
      <details className={`session-block block-${block.kind}`} open={searching || undefined}>
        <summary>
          {kindLabel(block.kind)} {block.name}
        </summary>
        <pre className="selectable">{block.text}</pre>
      </details>
    );
  }
  const long = block.text.length > LONG_TEXT_CHARS;
  return (
    <div className={`session-block block-${block.kind}`}>
      <p className={long && !expanded ? "session-text clamped" : "session-text"}>{block.text}</p>
      {long && (
        <button type="button" className="link-button" onClick={() => setExpanded((v) => !v)}>
          {expanded ? "收起正文" : "展开全文"}
        </button>
      )}
    </div>
  );
}

function PendingDialog({
  pending,
  busy,
  onClose,
  onConfirm,
}: {
  pending: NonNullable<Pending>;
  busy: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const { kind, session } = pending;
  if (kind === "archive") {
    const unarchive = session.archived;
    return (
      <ConfirmDialog
        title={unarchive ? "取消归档" : "归档会话"}
        confirmLabel={unarchive ? "确认取消归档" : "确认归档"}
        busy={busy}
        onClose={onClose}
        onConfirm={onConfirm}
      >
        <p className="dialog-subject">{session.title}</p>
        <p>
          {unarchive
            ? "会话文件将从 Codex 归档目录移回活跃会话目录，之后可继续使用恢复命令。"
            : "会话文件将从 Codex 活跃会话目录移动到归档目录，原内容保持不变。"}
        </p>
        <p className="form-hint">Claude Code 会话暂不提供此操作；本次只处理 Codex 文件移动。</p>
      </ConfirmDialog>
    );
  }
  const text =
    session.storage === "database"
      ? "这会从 OpenCode 数据库删除所选会话及其消息记录；其他会话会保留。"
      : session.storage === "legacy"
        ? "这会删除所选 OpenCode 历史会话的索引、消息与消息部件文件；关联目录、附件及其他文件会保留。"
        : "这会永久删除所选会话文件；同名关联目录及其他文件会保留。";
  return (
    <ConfirmDialog title="删除会话" confirmLabel="确认删除" danger busy={busy} onClose={onClose} onConfirm={onConfirm}>
      <p className="dialog-subject">{session.title}</p>
      <p>{text}</p>
      <p>删除后无法从 KavexDesktop 恢复，请确认已不再需要这段记录。</p>
    </ConfirmDialog>
  );
}
