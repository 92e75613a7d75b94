// The account sync's status line, shown wherever the signed-in balance is:
// whether the data has been read, when it was last synced, and how often.
import { formatTime } from "../../core/format";
import type { AccountSync } from "../../state/AccountSync";

export function AccountSyncStatus({ sync }: { sync: Pick<AccountSync, "busy" | "account" | "updatedAt"> }) {
  return (
    <div className="sync-status" role="status" aria-label="账户同步状态">
      <span>{sync.busy && !sync.account ? "正在读取账户数据" : sync.account ? "自动同步已开启" : "等待同步"}</span>
      {sync.updatedAt && <span>上次同步 {formatTime(sync.updatedAt)}</span>}
      <span>前台每 30 秒更新 · 返回窗口立即刷新</span>
    </div>
  );
}
