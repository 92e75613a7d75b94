// The Codex utilities of the overview and the maintenance view: the repair
// dialog and the conversation migration.
import { useState } from "react";
import { Card } from "../../components/Basics";
import { MigrationDialog } from "../wayback/MigrationDialog";
import CodexRepairDialog from "../repair/CodexRepairDialog";

const ENTRIES: { feature: "repair" | "migration"; title: string; text: string; action: string }[] = [
  { feature: "repair", title: "Codex 一键修复", text: "检查连接证书和聊天格式，继续原来的对话。", action: "检查修复" },
  { feature: "migration", title: "Codex 对话迁移", text: "切换 API 或官方会员，保留原有对话。", action: "迁移对话" },
];

// The utilities section "辅助工具"; a repair, a restore or a move of the
// conversations reaches the host through `onChanged`. `openMigration` leads
// to the migration view (the providers the conversations record, a preview,
// the migration backups).
export function CodexUtilities({
  disabled,
  site,
  onChanged,
  openMigration,
}: {
  disabled: boolean;
  site: string;
  onChanged: () => void;
  openMigration?: () => void;
}) {
  const [open, setOpen] = useState<"repair" | "migration" | null>(null);
  return (
    <Card title="辅助工具">
      <ul className="utility-list" aria-label="辅助工具">
        {ENTRIES.map((entry) => (
          <li key={entry.feature} className="utility-entry">
            <div>
              <strong>{entry.title}</strong>
              <p className="muted">{entry.text}</p>
            </div>
            <div className="utility-actions">
              {entry.feature === "migration" && openMigration && (
                <button type="button" className="link-button" onClick={openMigration}>
                  迁移记录与备份
                </button>
              )}
              <button type="button" className="button" disabled={disabled} onClick={() => setOpen(entry.feature)}>
                {entry.action}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {open === "repair" && <CodexRepairDialog onClose={() => setOpen(null)} onChanged={onChanged} />}
      {open === "migration" && <MigrationDialog site={site} onClose={() => setOpen(null)} onChanged={onChanged} />}
    </Card>
  );
}
