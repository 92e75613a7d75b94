// The Codex utilities: the repair dialog, and the conversation migration,
// which like the quick switch back to the official membership has no dialog
// in this version yet: those entries stay where they belong and open a note
// that says so, as the placeholder pages do, instead of doing nothing.
import { useState } from "react";
import { Card, EmptyState, Pill } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import CodexRepairDialog from "../repair/CodexRepairDialog";

export type NotBuiltFeature = "migration" | "official";

const NOT_BUILT: Record<NotBuiltFeature, { title: string; missing: string }> = {
  migration: {
    title: "Codex 对话迁移",
    missing: "Codex 对话迁移还未做好：此版本暂不能在这里切换服务商并迁移原有对话。",
  },
  official: {
    title: "切回官方账户",
    missing: "切回官方会员还未做好：此版本暂不能在这里把 Codex 切回 OpenAI 官方服务。",
  },
};

// What a note may lead to instead: a built page that does part of the work.
export interface NotBuiltLink {
  text: string;
  label: string;
  open: () => void;
}

export function NotBuiltDialog({
  feature,
  onClose,
  link,
}: {
  feature: NotBuiltFeature;
  onClose: () => void;
  link?: NotBuiltLink;
}) {
  const { title, missing } = NOT_BUILT[feature];
  return (
    <Dialog
      title={title}
      variant="compact"
      onClose={onClose}
      footer={
        <>
          {link && (
            <button type="button" className="button" onClick={link.open}>
              {link.label}
            </button>
          )}
          <button type="button" className="button primary" onClick={onClose}>
            关闭
          </button>
        </>
      }
    >
      <EmptyState title="此功能还未做好" description={missing} />
      {link && <p className="muted">{link.text}</p>}
    </Dialog>
  );
}

const ENTRIES: { feature: "repair" | "migration"; title: string; text: string; action: string; built: boolean }[] = [
  { feature: "repair", title: "Codex 一键修复", text: "检查连接证书和聊天格式，继续原来的对话。", action: "检查修复", built: true },
  { feature: "migration", title: "Codex 对话迁移", text: "切换 API 或官方会员，保留原有对话。", action: "迁移对话", built: false },
];

// The utilities section "辅助工具" of the overview; `openMigration` leads to
// the migration view, which shows the inventory, a preview and the backups;
// `onChanged` follows every repair or restore of the repair dialog.
export function CodexUtilities({
  disabled,
  openMigration,
  onChanged,
}: {
  disabled: boolean;
  openMigration?: () => void;
  onChanged?: () => void;
}) {
  const [open, setOpen] = useState<"repair" | NotBuiltFeature | null>(null);
  return (
    <Card title="辅助工具">
      <ul className="utility-list" aria-label="辅助工具">
        {ENTRIES.map((entry) => (
          <li key={entry.feature} className="utility-entry">
            <div>
              <strong>{entry.title}</strong> {!entry.built && <Pill>未做好</Pill>}
              <p className="muted">{entry.text}</p>
            </div>
            <button type="button" className="button" disabled={disabled} onClick={() => setOpen(entry.feature)}>
              {entry.action}
            </button>
          </li>
        ))}
      </ul>
      {open === "repair" && <CodexRepairDialog onClose={() => setOpen(null)} onChanged={onChanged} />}
      {open && open !== "repair" && (
        <NotBuiltDialog
          feature={open}
          onClose={() => setOpen(null)}
          link={
            open === "migration" && openMigration
              ? {
                  text: "服务商清点、迁移预览和迁移备份的恢复可在「聊天记录迁移」页进行。",
                  label: "打开聊天记录迁移",
                  open: openMigration,
                }
              : undefined
          }
        />
      )}
    </Card>
  );
}
