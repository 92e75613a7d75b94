import { describe, expect, it } from "vitest";
import type { AgentsView, AppliedBinding, CodexConnectionReport, Detection, FinalDiagnostics } from "../../api/generated/commands";
import type { Snapshot } from "../../core/types";
import {
  addressesMatch,
  checkedAt,
  codexInstalled,
  configRows,
  confirmedCodexBinding,
  connectionRows,
  environmentRows,
  lineCategory,
  retryOffered,
  summaryText,
} from "./diagnosticsModel";

const detection = (installed: boolean, version: string | null = null) => ({
  installed,
  path: null,
  version,
  evidence: [],
  warnings: [],
});

function agentsView(change: Partial<AgentsView> = {}): AgentsView {
  return {
    codex: detection(true, "0.177.3"),
    codex_desktop: detection(true, "26.1.0"),
    codex_desktop_available: true,
    codex_home_usable: true,
    node_download_page: "",
    user_tools_bin: "/home/u/.local/share/kavex-desktop/tools/bin",
    node: { executable: null, version: null, error: null },
    npm: { executable: null, version: null, error: null },
    claude: detection(false),
    codex_config: {
      exists: true,
      model_provider: "morvane",
      model: "gpt-5",
      provider_base_url: "https://relay.example/v1/",
      provider_has_bearer: true,
      provider_requires_openai_auth: false,
      installer_provisioned: false,
      chatgpt_leak_risk: false,
      credential_missing: false,
      parse_error: null,
    },
    codex_auth: { exists: true, has_api_key: false, auth_mode: null, has_chatgpt_tokens: false, parse_error: null },
    env_conflicts: [],
    managed: ["/home/u/.codex/config.toml"],
    codex_originals: [],
    drifted: false,
    configuration_drift: { codex: false, claude: false },
    ...change,
  };
}

function snapshot(codex: unknown, signedIn = true, subject = "sub-1"): Snapshot {
  return {
    signed_in: signedIn,
    account_subject: subject,
    vault_backend: "file",
    site: { codex_provider_id: "morvane" },
    settings: { issuer: "https://issuer.example", agents: codex ? { codex } : {} },
  } as unknown as Snapshot;
}

const binding = (source: string, subject: string) => ({
  connected: true,
  applied_binding: {
    credential_ref: { source, issuer: "https://issuer.example", subject, id: 7, local_handle: null },
    model: "gpt-5",
    relay_base_url: "https://relay.example",
    verified_at: null,
  },
});

describe("diagnostics", () => {
  it("confirms a Codex binding only for the account it belongs to", () => {
    expect(confirmedCodexBinding(snapshot(binding("user", "sub-1")))).not.toBeNull();
    expect(confirmedCodexBinding(snapshot(binding("user", "sub-1"), false))).toBeNull();
    expect(confirmedCodexBinding(snapshot(binding("user", "sub-2")))).toBeNull();
    expect(confirmedCodexBinding(snapshot(binding("external", "")))).not.toBeNull();
    expect(confirmedCodexBinding(snapshot(binding("external", "sub-2")))).toBeNull();
    expect(confirmedCodexBinding(snapshot({ ...binding("cli", "sub-1"), connected: false }))).toBeNull();
    expect(confirmedCodexBinding(snapshot(null))).toBeNull();
  });

  it("compares addresses without trailing slashes and one /v1", () => {
    expect(addressesMatch("https://r.example/v1/", " https://r.example ")).toBe(true);
    expect(addressesMatch("https://r.example/v1/v1", "https://r.example")).toBe(false);
  });

  it("says of the Codex folder what the repair tools would say", () => {
    const note = "尚未找到 Codex 数据目录 /home/u/.codex。先运行一次 Codex 并发送一条消息，它会创建这个目录，然后再检测。";
    const cases: [Partial<AgentsView>, string, string, string[] | undefined][] = [
      [{ codex_home_usable: true }, "可用", "ok", undefined],
      [{ codex_home_usable: true, codex_home_note: note }, "未就绪", "warn", [note]],
      [{ codex_home_usable: false, codex_home_note: note }, "不可用", "danger", [note]],
    ];
    for (const [fields, value, tone, detail] of cases) {
      const row = environmentRows(agentsView(fields)).find((r) => r.label === "Codex 配置目录")!;
      expect([row.value, row.tone, row.detail]).toEqual([value, tone, detail]);
    }
  });

  it("turns the agents view into rows and counts what needs attention", () => {
    const view = agentsView({
      env_conflicts: [{ name: "OPENAI_API_KEY", masked_value: "sk-abc…wxyz", source: "user" }],
      configuration_drift: { codex: false, claude: true },
    });
    const env = environmentRows(view);
    expect(env.map((r) => [r.label, r.value, r.tone])).toEqual([
      ["Codex App", "26.1.0", "ok"],
      ["Claude Code", "未检测到", "muted"],
      ["Codex 配置目录", "可用", "ok"],
      ["环境变量冲突", "OPENAI_API_KEY", "warn"],
    ]);
    expect(env[3].detail).toEqual(["OPENAI_API_KEY=sk-abc…wxyz（来源：user）"]);
    const snap = snapshot(binding("user", "sub-1"));
    const cfg = configRows(view, snap, confirmedCodexBinding(snap));
    expect(cfg.map((r) => [r.label, r.value, r.tone])).toEqual([
      ["Codex 配置文件", "可读取", "ok"],
      ["模型提供方", "与应用配置一致", "ok"],
      ["配置中的凭据引用", "已找到凭据配置", "ok"],
      ["认证文件", "使用服务商专属密钥", "ok"],
      ["认证隔离", "未发现已知认证混用风险", "ok"],
      ["受管配置变更", "Codex 连接设置一致", "ok"],
      ["已应用线路与本地配置", "线路一致", "ok"],
    ]);
    // Where the desktop app cannot exist, the row is the CLI's, and an app nowhere to be had needs no work.
    const linux = (codex: Detection) => environmentRows(agentsView({ codex_desktop_available: false, codex_desktop: undefined, codex }))[0];
    const installed = linux(detection(true, "0.177.3"));
    expect([installed.label, installed.value, installed.tone, installed.next]).toEqual(["Codex CLI", "0.177.3", "ok", undefined]);
    const missing = linux(detection(false));
    expect([missing.value, missing.tone, missing.next]).toEqual(["未检测到", "warn", { text: "安装 Codex CLI", route: "/tools/codex/setup" }]);
    // The conflict and Claude Code's drift.
    expect(summaryText([...env, ...cfg], true)).toBe("发现 2 项需要处理，9 项正常。");
    expect(summaryText(cfg, false)).toBe("全部 7 项正常。");
    const broken = agentsView({
      codex_config: { ...view.codex_config, exists: true, parse_error: "bad", provider_base_url: null },
      codex_auth: { ...view.codex_auth, exists: false },
    });
    const rows = configRows(broken, snap, confirmedCodexBinding(snap));
    expect(rows.map((r) => r.value)).toEqual([
      "无法解析",
      "待检查配置",
      "待检查配置",
      "未找到",
      "待检查配置",
      "Codex 连接设置一致",
      "待检查配置",
    ]);
    expect(rows[6].next?.text).toBe("重新配置");
  });

  it("words the connection check's verdicts and hides nothing it may show", () => {
    const report: CodexConnectionReport = {
      home: "/home/u/.codex",
      recovery_home_matches: true,
      skipped: false,
      error: null,
      profile: null,
      provider_id: "relay",
      endpoint: "https://relay.example/v1/responses",
      query_names: ["api-version"],
      header_names: ["authorization"],
      credential_source: "env_key",
      ca_path: null,
      user_ca_certificate: null,
      environment: [],
      connection: {
        origin: "https://relay.example",
        code: "repair_available",
        message: "发现缺失的中间证书链；已验证到系统可信根，可保存公共 CA 包。",
        fingerprint: "f",
        tls_status: "unknown_issuer",
        wss_status: "not_checked",
        detail: "证书链无法验证到可信根。",
        ca_backups: [],
        repair_available: true,
        restart_required: false,
        user_ca_certificate: null,
      },
    };
    const rows = connectionRows(report);
    expect(rows.map((r) => [r.label, r.value, r.tone])).toEqual([
      ["Codex 目录", "/home/u/.codex", "fact"],
      ["服务商", "relay", "fact"],
      ["接口地址", "https://relay.example/v1/responses", "fact"],
      ["请求头", "authorization", "fact"],
      ["凭据", "环境变量中的密钥", "ok"],
      ["CA 文件", "未设置（使用系统根证书）", "fact"],
      ["严格 TLS", "缺少中间证书，可修复", "warn"],
      ["WSS 握手", "未检测", "muted"],
    ]);
    const passed = connectionRows({
      ...report,
      connection: { ...report.connection!, tls_status: "valid", wss_status: "http_200", repair_available: false },
    });
    expect(passed.slice(-2).map((r) => [r.value, r.tone])).toEqual([
      ["通过", "ok"],
      ["未通过（HTTP 200）", "warn"],
    ]);
    expect(connectionRows({ ...report, provider_id: null, connection: null })).toHaveLength(1);
  });

  it("offers the recommended line only for a failed result of the applied binding", () => {
    const applied = binding("user", "sub-1").applied_binding as unknown as AppliedBinding;
    const result = (over: Partial<FinalDiagnostics> = {}): FinalDiagnostics =>
      ({
        ok: false,
        model: "gpt-5",
        current_base_url: "https://relay.example/v1/",
        config: { ...agentsView().codex_config, provider_has_bearer: false },
        auth: { ...agentsView().codex_auth, has_api_key: true },
        lines: [],
        recommendation: { line_id: "b", display_name: "B", base_url: "https://b.example", reason: "" },
        recommended_retry_applied: false,
        ...over,
      }) as FinalDiagnostics;
    expect(retryOffered(result(), applied, true)).toBe(true);
    for (const over of [
      { ok: true },
      { model: "other" },
      { current_base_url: null },
      { current_base_url: "https://elsewhere.example" },
      { recommendation: null },
      { recommended_retry_applied: true },
      { auth: { ...agentsView().codex_auth, has_api_key: false } },
    ] as Partial<FinalDiagnostics>[])
      expect(retryOffered(result(over), applied, true), JSON.stringify(over)).toBe(false);
    expect(retryOffered(result(), applied, false)).toBe(false);
    expect(lineCategory("API_UPSTREAM_SATURATED")).toEqual({
      label: "上游繁忙或请求限流",
      next: "检查其他线路",
      route: "/lines",
      tone: "warn",
    });
    expect(lineCategory("SOMETHING_NEW").label).toBe("检测结果需要确认");
    // Where the desktop app cannot exist, Codex is its CLI.
    expect(codexInstalled(agentsView({ codex_desktop_available: false, codex_desktop: undefined }))).toBe(true);
    expect(codexInstalled(agentsView({ codex_desktop: detection(false) }))).toBe(false);
  });

  it("writes check times as month, day and clock", () => {
    expect(checkedAt(null)).toBe("尚未检测");
    expect(checkedAt(new Date(2026, 11, 19, 8, 5, 3))).toBe("12月19日 08:05:03");
  });
});
