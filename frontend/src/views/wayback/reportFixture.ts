// A report of a conversation move for the dialogs' tests: five files scanned,
// three threads moved, two already in place, nothing left.
import type { RecoverReport } from "../../api/generated/commands";

export const recoverReport = (over: Partial<RecoverReport> = {}): RecoverReport => ({
  scanned_files: 5,
  threads_recovered: 3,
  session_files_updated: 3,
  sqlite_rows_updated: 3,
  history_offsets_repaired: 0,
  history_caches_reset: 0,
  files_skipped: 0,
  unchanged_threads: 2,
  issue_count: 0,
  issue_counts: {},
  issues: [],
  ...over,
});
