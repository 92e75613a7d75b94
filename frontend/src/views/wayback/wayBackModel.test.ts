import { describe, expect, it } from "vitest";
import type { MoveBackStatus, OfficialSwitchPreview } from "../../api/generated/commands";
import { recoverReport } from "./reportFixture";
import {
  damagedRecordText,
  moveBackResult,
  moveBackView,
  officialSwitchApplies,
  originalsLines,
  switchPreviewView,
  undoMovesBack,
} from "./wayBackModel";

const moved = (over: Partial<MoveBackStatus> = {}): MoveBackStatus => ({
  threads: 3,
  providers: [{ provider: "openai", threads: 3 }],
  from: ["morvane"],
  staying: 0,
  running_processes: [],
  ...over,
});

describe("the way back", () => {
  it("offers the move back with what stays where, and nothing when nothing moved", () => {
    expect(moveBackView(moved({ threads: 0, providers: [] }))).toBeNull();
    const one = moveBackView(moved())!;
    expect(one.offer).toBe("同时把 3 段对话移回接入前的服务商（openai）");
    expect(one.decline).toContain("这 3 段对话仍记录在 morvane 下，之后的 Codex 不会列出它们");
    expect(one.staying).toBeNull();
    expect(one.running).toBeNull();
    const mixed = moveBackView(
      moved({
        providers: [
          { provider: "custom", threads: 1 },
          { provider: "openai", threads: 2 },
        ],
        staying: 4,
        running_processes: ["codex (PID 7)"],
      }),
    )!;
    expect(mixed.offer).toBe("同时把 3 段对话移回接入前的服务商（custom 1 段、openai 2 段）");
    expect(mixed.staying).toBe(
      "另有 4 段对话不是迁移移过去的（接入期间在本站开始，或接入前就在该服务商下），将保留在 morvane 下。",
    );
    expect(mixed.running).toContain("codex (PID 7)");
    const unrecorded = moveBackView(
      moved({
        threads: 2,
        providers: [
          { provider: "", threads: 1 },
          { provider: "openai", threads: 1 },
        ],
      }),
    )!;
    expect(unrecorded.offer).toBe("同时把 2 段对话移回接入前的服务商（原服务商未记录 1 段、openai 1 段）");
  });

  it("says a damaged record of the moves as it is, and what its move back did", () => {
    expect(damagedRecordText(moved())).toBeNull();
    const damaged = moved({ threads: 0, providers: [], from: [], damaged_record: "/h/.codex/.kavex-thread-origins.json" });
    expect(moveBackView(damaged)).toBeNull();
    expect(damagedRecordText(damaged)).toBe(
      "接入前对话来源的记录（/h/.codex/.kavex-thread-origins.json）已损坏，无法据此移回迁移过的对话。继续后会先把它另存为副本；迁移过的对话仍在本站服务商下，对话文件本身不受影响。",
    );
    const aside = "接入前对话来源的记录已损坏，已另存为 /h/.codex/.kavex-thread-origins.json.damaged-1。迁移过的对话无法据此移回，仍在本站服务商下；对话文件本身没有改动。";
    expect(
      moveBackResult(
        recoverReport({
          threads_recovered: 0,
          issue_count: 1,
          issues: [{ item_id: ".kavex-thread-origins.json", code: "THREAD_ORIGINS_DAMAGED", message: aside }],
        }),
      ),
    ).toEqual({ tone: "warn", lines: ["迁移过的对话未能移回。", aside] });
  });

  it("reports what was moved back and what was left", () => {
    expect(moveBackResult(recoverReport({}))).toEqual({ tone: "ok", lines: ["已把 3 段对话移回接入前的服务商。"] });
    const left = moveBackResult(
      recoverReport({
        threads_recovered: 2,
        files_skipped: 1,
        issue_count: 1,
        issues: [{ item_id: "a", code: "MISSING_ROLLOUT", message: "部分索引对应的会话文件不存在，已保留索引并继续处理其他记录。" }],
      }),
    );
    expect(left.tone).toBe("warn");
    expect(left.lines).toEqual([
      "已把 2 段对话移回接入前的服务商。",
      "1 个会话文件未移回，仍在本站服务商下：",
      "部分索引对应的会话文件不存在，已保留索引并继续处理其他记录。",
      "处理好上述问题后，可在「诊断与维护」中点击“移回原服务商”，移回剩下的对话。",
    ]);
    const rowOnly = moveBackResult(
      recoverReport({
        threads_recovered: 1,
        issue_count: 1,
        issues: [{ item_id: "b", code: "MISSING_ROLLOUT", message: "部分索引对应的会话文件不存在，已保留索引并继续处理其他记录。" }],
      }),
    );
    expect(rowOnly.lines[1]).toBe("部分对话未移回，仍在本站服务商下：");
  });

  it("offers the official switch only where it has something to do, and says what it changes", () => {
    const cases: [string | null, boolean, boolean, boolean][] = [
      [null, false, false, false],
      ["openai", false, false, false],
      ["own", false, false, true],
      ["openai", true, false, true],
      ["openai", false, true, true],
    ];
    for (const [provider, mode, connected, offered] of cases)
      expect(officialSwitchApplies(provider, mode, connected), `${provider} ${mode} ${connected}`).toBe(offered);

    const preview: OfficialSwitchPreview = {
      applies: true,
      config_path: "/h/.codex/config.toml",
      current_provider: "own",
      changes: [
        { key: "model_provider", before: '"own"', after: '"openai"' },
        { key: "preferred_auth_method", before: null, after: '"chatgpt"' },
        { key: "model", before: '"relay-model"', after: null },
      ],
      kept: [{ key: "model", before: '"o3"', after: '"o3"' }],
      login_required: true,
      first_change: true,
      running_processes: [],
      blocking_reason: null,
    };
    const shown = switchPreviewView(preview);
    expect(shown.file).toBe("将修改 /h/.codex/config.toml：");
    expect(shown.changes).toEqual([
      'model_provider："own" → "openai"',
      'preferred_auth_method = "chatgpt"（新增）',
      'model = "relay-model"（删除）',
    ]);
    expect(shown.kept).toEqual(['model = "o3"']);
    expect(shown.undo).toContain("原样恢复");
    expect(switchPreviewView({ ...preview, first_change: false }).undo).toContain("本应用首次修改前");
    expect(shown.login).not.toBeNull();

    // Its undo takes the moved conversations home unless the file it gives
    // back is the one from just before the switch, on their provider now.
    const onSite = moved({ from: ["morvane"] });
    expect(undoMovesBack({ ...preview, first_change: false, current_provider: "morvane" }, onSite)).toBe(true);
    expect(undoMovesBack({ ...preview, first_change: true, current_provider: "own" }, onSite)).toBe(true);
    expect(undoMovesBack({ ...preview, first_change: true, current_provider: "morvane" }, onSite)).toBe(false);
  });

  it("says what the restore of the originals gives back", () => {
    expect(originalsLines([])).toEqual([]);
    expect(
      originalsLines([
        { path: "/h/.codex/config.toml", existed: true, saved_at: "2026-01-02T03:04:05.123+08:00" },
        { path: "/h/.codex/auth.json", existed: false, saved_at: null },
      ]),
    ).toEqual([
      "config.toml：恢复为本应用首次修改前的副本，保存于 2026-01-02 03:04（/h/.codex/config.toml）",
      "auth.json：本应用首次修改前不存在，恢复时删除（/h/.codex/auth.json）",
    ]);
  });
});
