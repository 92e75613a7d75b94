// The Codex repair has no dialog in this version yet: its entries stay where
// they belong and open a note that says so, as the placeholder pages do,
// instead of doing nothing. The conversation migration beside it is built.
import { useState } from "react";
import { Card, EmptyState, Pill } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { MigrationDialog } from "../maintenance/MigrationDialog";

export type NotBuiltFeature = "repair";

const NOT_BUILT: Record<NotBuiltFeature, { title: string; missing: string }> = {
  repair: {
    title: "Codex 一键修复",
    missing: "Codex 一键修复还未做好：此版本暂不能在这里保存 CA 包或修复聊天格式；连接证书可在「诊断与恢复」页检测。",
  },
};

export function NotBuiltDialog({ feature, onClose }: { feature: NotBuiltFeature; onClose: () => void }) {
  const { title, missing } = NOT_BUILT[feature];
  return (
    <Dialog
      title={title}
      variant="compact"
      onClose={onClose}
      footer={
        <button type="button" className="button primary" onClick={onClose}>
          关闭
        </button>
      }
    >
      <EmptyState title="此功能还未做好" description={missing} />
    </Dialog>
  );
}

const ENTRIES: { feature: "repair" | "migration"; title: string; text: string; action: string }[] = [
  { feature: "repair", title: "Codex 一键修复", text: "检查连接证书和聊天格式，继续原来的对话。", action: "检查修复" },
  { feature: "migration", title: "Codex 对话迁移", text: "切换 API 或官方会员，保留原有对话。", action: "迁移对话" },
];

// The utilities section "辅助工具" of the overview and the maintenance view;
// a move of the conversations reaches the host through `onChanged`.
// `openMigration` leads to the migration view (the providers the
// conversations record, a preview, the migration backups).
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
              <strong>{entry.title}</strong> {entry.feature === "repair" && <Pill>未做好</Pill>}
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
      {open === "repair" && <NotBuiltDialog feature="repair" onClose={() => setOpen(null)} />}
      {open === "migration" && <MigrationDialog site={site} onClose={() => setOpen(null)} onChanged={onChanged} />}
    </Card>
  );
}
