// Root composition: the snapshot provider outermost, then the shared services,
// then the router beside the resource-link watcher and the page's notes of
// what went wrong under it.
import { useEffect } from "react";
import { insideDesktopShell } from "./ipc/invoke";
import { AccountSyncProvider } from "./state/AccountSync";
import { AgentsProvider } from "./state/AgentsProvider";
import { SetupWorkflowProvider } from "./state/SetupWorkflow";
import { SnapshotProvider, useSnapshot } from "./state/SnapshotProvider";
import { startResourceLinkWatcher } from "./state/resourceLinks";
import { PageNotes } from "./frame/PageRecovery";
import { Router } from "./frame/Router";

function ResourceLinkWatcher() {
  const { notify } = useSnapshot();
  useEffect(() => (insideDesktopShell() ? startResourceLinkWatcher(notify) : undefined), [notify]);
  return null;
}

export function App() {
  return (
    <SnapshotProvider>
      <AccountSyncProvider>
        <AgentsProvider>
          <SetupWorkflowProvider>
            <Router />
            <ResourceLinkWatcher />
            <PageNotes />
          </SetupWorkflowProvider>
        </AgentsProvider>
      </AccountSyncProvider>
    </SnapshotProvider>
  );
}
