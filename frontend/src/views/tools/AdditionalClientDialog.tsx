// Installs (when needed) and configures one further client from the tools
// page or the overview: the key, the line, (Claude Desktop) the model offered
// for the key and (Codex CLI) the multi-agent choice; the back end proves the
// line before it writes the client's files.
import { useEffect, useState } from "react";
import { additionalClients, core, platformProviders } from "../../api/commands";
import type { ClientDetection } from "../../api/generated/commands";
import { Note, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { LineSelect } from "../../components/LineSelect";
import { useSignIn } from "../../components/SignIn";
import { claudeDesktopModels } from "../../core/clients";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import {
  codexMultiAgentChoice,
  multiAgentMessage,
  multiAgentValue,
  SIGN_IN_CODES,
  type CredentialRef,
} from "../../core/setupModel";
import type { Snapshot } from "../../core/types";
import { CallNote } from "../../ipc/callNote";
import { MultiAgentField } from "../setup/MultiAgentField";
import type { FurtherToolId } from "./toolsModel";

const NAMES: Record<FurtherToolId, string> = {
  antigravity: "Antigravity Desktop",
  workbuddy: "WorkBuddy",
  claude_desktop: "Claude Desktop",
  gemini: "Gemini CLI",
  codex_cli: "Codex CLI",
};

const HINTS: Record<FurtherToolId, string> = {
  antigravity:
    "按 Antigravity Desktop 当前版本的 Enterprise Gateway 配置方式接入，目前支持 Gemini 文本模型；独立 IDE 及其他版本的配置位置可能不同。保存后请完全退出并重开 Antigravity；实际功能取决于线路对网关协议的支持。",
  workbuddy: "添加本站模型到 WorkBuddy，保留其他模型。完成后在 WorkBuddy 模型列表中选择本站模型；未安装时可先保存配置。",
  codex_cli: "与 Codex App 共用配置，默认使用中文。修改线路和模型会同时影响两者。",
  claude_desktop: "使用 Claude Desktop 官方第三方网关模式。保存后请完全退出并重开 Claude Desktop。",
  gemini: "使用 Gemini 原生 API。保存后请重开终端；项目内的配置可能优先于用户配置。",
};

const FALLBACK: ErrorValue = { code: "INTERNAL", message: "客户端操作未完成，请重试。" } as ErrorValue;

function clientError(e: unknown): ErrorValue {
  const value = toErrorValue(e);
  return value.code ? value : FALLBACK;
}

// The reference of one of the signed-in account's own keys.
function userKeyRef(issuer: string, subject: string, keyId: string): CredentialRef {
  return { source: "user", issuer, subject, id: Number(keyId), local_handle: null };
}

interface ModelsAnswer {
  question: string;
  models: string[];
  error: ErrorValue | null;
}

// The models Claude Desktop may use with the chosen key and line, asked again
// whenever either (or the account) changes; only the answer to the latest
// question counts, and until it arrives the list is loading.
function useClaudeDesktopModels(active: boolean, snap: Snapshot, keyId: string, lineId: string) {
  const issuer = snap.settings?.issuer ?? "";
  const subject = snap.account_subject ?? "";
  const question = active && keyId ? JSON.stringify([issuer, subject, keyId, lineId]) : "";
  const [answer, setAnswer] = useState<ModelsAnswer>({ question: "", models: [], error: null });
  useEffect(() => {
    if (!question) return;
    let live = true;
    platformProviders.models(userKeyRef(issuer, subject, keyId), lineId, null, "anthropic").then(
      (listed) => {
        if (live) setAnswer({ question, models: claudeDesktopModels(listed), error: null });
      },
      (e) => {
        if (live) setAnswer({ question, models: [], error: clientError(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [question, issuer, subject, keyId, lineId]);
  const current = answer.question === question;
  return {
    models: question && current ? answer.models : [],
    error: question && current ? answer.error : null,
    loading: question !== "" && !current,
  };
}

interface KeyOption {
  id: number;
  name: string;
}

export function AdditionalClientDialog({
  tool,
  snap,
  record,
  onClose,
  onChanged,
}: {
  tool: FurtherToolId;
  snap: Snapshot;
  record: ClientDetection | undefined;
  onClose: () => void;
  onChanged: () => void;
}) {
  const [keys, setKeys] = useState<KeyOption[]>([]);
  const [keyId, setKeyId] = useState("");
  const [lineId, setLineId] = useState(snap.settings?.pinned_line ?? "");
  const [model, setModel] = useState("");
  const [multi, setMulti] = useState(() => codexMultiAgentChoice(snap));
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const desktop = tool === "claude_desktop";
  const offered = useClaudeDesktopModels(desktop, snap, keyId, lineId);
  const multiMessage = tool === "codex_cli" ? multiAgentMessage(multi.enabled, multi.count) : null;
  const signIn = useSignIn();
  // Refused because nobody is signed in: the dialog offers the sign-in, and
  // the refusal goes once someone is.
  const needsSignIn = !snap.signed_in && !!error && SIGN_IN_CODES.has(error.code);
  useEffect(() => {
    if (snap.signed_in) setError((e) => (e && SIGN_IN_CODES.has(e.code) ? null : e));
  }, [snap.signed_in]);

  useEffect(() => {
    if (!snap.signed_in) return;
    let live = true;
    core
      .listUserKeys(1, 100)
      .then((page) => {
        if (!live) return;
        const usable = page.items.filter(
          (k) => k.status === 1 && k.application_binding_id === 0,
        );
        setKeys(usable.map((k) => ({ id: k.id, name: k.name })));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [snap.signed_in]);

  // With a key the model comes from the key's list (without one it is typed
  // freely): once the list is in, a chosen model stays only if it is offered.
  useEffect(() => {
    if (!desktop || !keyId || offered.loading) return;
    setModel((chosen) => (offered.models.includes(chosen) ? chosen : ""));
  }, [desktop, keyId, offered.loading, offered.models]);

  const changeMulti = (next: { enabled: boolean; count: string }) => {
    setMulti(next);
    setDone(null);
  };

  const save = async () => {
    if (busy || multiMessage) return;
    setBusy(true);
    setError(null);
    setDone(null);
    // An install that went through is a change even when the configuration
    // after it fails: the caller's rows must stop reading "未安装".
    let changed = false;
    try {
      if (!record?.detection.installed && tool !== "workbuddy" && tool !== "antigravity") {
        setStatus("正在安装官方客户端…");
        await additionalClients.install(tool, new CallNote({ name: `安装 ${NAMES[tool]}` }));
        changed = true;
      }
      setStatus("正在验证线路并保存配置…");
      const reply = await additionalClients.configure(
        {
          tool,
          credential_ref: keyId ? userKeyRef(snap.settings?.issuer ?? "", snap.account_subject ?? "", keyId) : null,
          model: model.trim() ? model.trim() : null,
          relay_line_id: lineId ? lineId : null,
          codex_multi_agent: tool === "codex_cli" ? multiAgentValue(multi.enabled, multi.count) : null,
        },
        new CallNote({ name: `配置 ${NAMES[tool]}` }),
      );
      setDone(`${reply.message} 模型：${reply.model}`);
      changed = true;
    } catch (e) {
      setError(clientError(e));
    } finally {
      setStatus(null);
      setBusy(false);
      if (changed) onChanged();
    }
  };

  return (
    <Dialog
      title={`配置 ${NAMES[tool]}`}
      variant={desktop ? "drawer" : "compact"}
      busy={busy}
      onClose={onClose}
      footer={
        <>
          {desktop && <span className="muted">应用后请完全退出并重新打开客户端。</span>}
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            关闭
          </button>
          <button type="button" className="button primary" disabled={busy || !!multiMessage} onClick={() => void save()}>
            {busy ? (
              <>
                <Spinner /> 处理中…
              </>
            ) : done ? (
              "重新配置"
            ) : (
              "保存并应用"
            )}
          </button>
        </>
      }
    >
      <div className="further-form">
        {(tool === "workbuddy" || tool === "antigravity") && record?.configuration_path && (
          <p className="further-path">
            配置文件：<span className="selectable">{record.configuration_path}</span>
          </p>
        )}
        <label className="further-row">
          <span className="form-label">密钥</span>
          <select aria-label="密钥" value={keyId} disabled={busy} onChange={(e) => setKeyId(e.target.value)}>
            <option value="">自动选择（使用已保存密钥或 auto 分组）</option>
            {keys.map((k) => (
              <option key={k.id} value={String(k.id)}>
                {k.name}
              </option>
            ))}
          </select>
        </label>
        <label className="further-row">
          <span className="form-label">API 线路</span>
          <LineSelect snap={snap} label="API 线路" value={lineId} disabled={busy} onChange={setLineId} />
        </label>
        {desktop &&
          (keyId ? (
            <label className="further-row">
              <span className="form-label">默认模型</span>
              <select
                aria-label="默认模型"
                value={model}
                disabled={busy || offered.loading}
                onChange={(e) => setModel(e.target.value)}
              >
                <option value="">自动选择可用模型</option>
                {offered.models.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <label className="further-row">
              <span className="form-label">模型</span>
              <input
                aria-label="模型"
                placeholder="留空自动选择可用模型"
                value={model}
                disabled={busy}
                onChange={(e) => setModel(e.target.value)}
              />
            </label>
          ))}
        {tool === "codex_cli" && (
          <MultiAgentField
            enabled={multi.enabled}
            count={multi.count}
            disabled={busy}
            onEnabled={(enabled) => changeMulti({ ...multi, enabled })}
            onCount={(count) => changeMulti({ ...multi, count })}
          />
        )}
      </div>
      <p className="muted">{HINTS[tool]}</p>
      {status && (
        <p className="further-status" role="status">
          <Spinner /> {status}
        </p>
      )}
      <ErrorBanner error={offered.error} />
      <ErrorBanner error={error} />
      {needsSignIn && (
        <button type="button" className="button primary" disabled={signIn.phase !== "idle"} onClick={() => void signIn.login("main")}>
          {signIn.phase === "idle" ? "使用浏览器登录" : "正在等待浏览器登录…"}
        </button>
      )}
      {done && <Note tone="ok">{done}</Note>}
    </Dialog>
  );
}
