import { describe, expect, it } from "vitest";
import {
  chartBars,
  credentialText,
  fastestLine,
  measuredAt,
  measurementState,
  scopeSnapshot,
  targetText,
  type Measurement,
  type TargetResult,
} from "./linesModel";

const m = (line_id: string, over: Partial<Measurement> = {}): Measurement => ({
  line_id,
  base_url: `https://${line_id}.test`,
  status: "healthy",
  ok: true,
  tcp_ms: 10,
  http_ms: 100,
  samples: [{ ok: true }],
  error: null,
  at: "2026-12-18T08:00:00Z",
  ...over,
});

describe("lines page rules", () => {
  it("the fastest line is a healthy, finished one with the smallest HTTPS time", () => {
    const results = {
      a: m("a", { http_ms: 90 }),
      b: m("b", { http_ms: 40, status: "degraded" }),
      c: m("c", { http_ms: 60 }),
      d: m("d", { http_ms: 10 }),
      e: m("e", { http_ms: null }),
    };
    expect(fastestLine(results, new Set(["d"]))).toBe("c");
    expect(fastestLine({ b: results.b }, new Set())).toBeNull();
  });

  it.each([
    [undefined, false, "未测速"],
    [m("a"), true, "正在测量 3 次请求"],
    [m("a"), false, "连接正常"],
    [m("a", { ok: false }), false, "连接失败"],
    [m("a", { status: "failed" }), false, "连接失败"],
    [m("a", { status: "degraded" }), false, "部分请求失败"],
  ])("state %#", (r, busy, want) => expect(measurementState(r, busy)).toBe(want));

  it("measured times", () => {
    expect(measuredAt("")).toBe("尚未检测");
    expect(measuredAt("not a time")).toBe("检测时间不可用");
    expect(measuredAt("2026-12-18T08:00:05Z")).toMatch(/^测于 12月18日 \d\d:00:05$/);
  });

  const t = (over: Partial<TargetResult>): TargetResult => ({
    agent: "codex",
    status: "success",
    configuration_written: true,
    verified: true,
    rollback: "not_needed",
    error: null,
    ...over,
  });
  it.each([
    [t({}), "配置已更新并通过验证"],
    [t({ rollback: "failed" }), "恢复失败，需要处理"],
    [t({ status: "failed", configuration_written: false, verified: false, rollback: "restored" }), "更新失败，已恢复操作前配置"],
    [t({ verified: false }), "配置已写入，验证未完成"],
    [t({ status: "failed", configuration_written: false, error: { code: "X" } }), "未完成更新，配置未写入"],
  ])("target %#", (target, want) => expect(targetText(target)).toBe(want));

  it("credential texts", () => {
    expect(credentialText(null)).toBe("缺少已应用凭据记录");
    expect(credentialText({ source: "user", id: 7 })).toBe("个人密钥 #7");
    expect(credentialText({ source: "cli", id: null })).toBe("应用托管密钥 本机凭据");
    expect(credentialText({ source: "external" })).toBe("导入的本机凭据");
    expect(credentialText({ source: "odd" })).toBe("未知凭据类型");
  });

  it("the scope snapshot changes with a tool's binding, not with a disconnected tool", () => {
    const agents = {
      claude_code: { connected: true, applied_binding: { model: "m", relay_base_url: "https://a" } },
      gemini: { connected: false, applied_binding: null },
    };
    const before = scopeSnapshot(agents);
    expect(before).toContain('"agent":"claude"');
    expect(scopeSnapshot({ ...agents, gemini: { connected: false, applied_binding: { model: "x" } } })).toBe(before);
    expect(
      scopeSnapshot({ ...agents, claude_code: { connected: true, applied_binding: { model: "m", relay_base_url: "https://b" } } }),
    ).not.toBe(before);
  });

  it("chart bars follow the site's order and scale to the slowest line", () => {
    const s = (line_id: string, median: number | null, completed: number, failed: number) => ({
      line_id,
      attempted: completed + failed,
      completed,
      failed,
      rate_limited: 0,
      median_ttft_ms: median,
      p95_ttft_ms: median === null ? null : median * 2,
      recommendation: "b",
    });
    const bars = chartBars([s("b", 100, 4, 0), s("a", 300, 3, 1), s("c", null, 0, 0)], { a: "A", b: "B" }, ["a", "b", "c"]);
    expect(bars.map((b) => b.lineId)).toEqual(["a", "b", "c"]);
    expect(bars[0]).toMatchObject({ name: "A", width: 0.5, successShare: 0.75, recommended: false });
    expect(bars[1]).toMatchObject({ name: "B", recommended: true, successShare: 1 });
    expect(bars[2]).toMatchObject({ name: "c", width: 0, successShare: null });
  });
});
