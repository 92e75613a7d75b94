// What the frame shows of the setup workflow and of a further client's
// install started from the tools page. The workflow itself fills this in; until
// it exists both trays stay hidden.
import { createContext, useContext } from "react";

export interface WorkflowStatus {
  busy: boolean;
  title: string;
  setupRoute: string;
  installStartedAt: number | null;
  downloadPercent: number | null;
  additionalInstallTool: string | null;
}

const IDLE_WORKFLOW: WorkflowStatus = {
  busy: false,
  title: "",
  setupRoute: "/tools",
  installStartedAt: null,
  downloadPercent: null,
  additionalInstallTool: null,
};

export const WorkflowStatusContext = createContext<WorkflowStatus>(IDLE_WORKFLOW);

export function useWorkflowStatus(): WorkflowStatus {
  return useContext(WorkflowStatusContext);
}
