// While the setup workflow is busy: its title and the way to its page.
import { Spinner } from "../../components/Basics";
import { useSetupWorkflow } from "../../state/SetupWorkflow";

export function WorkflowStrip({ go, link }: { go: (route: string) => void; link: string }) {
  const workflow = useSetupWorkflow();
  if (!workflow.busy) return null;
  return (
    <div className="workflow-strip" role="status">
      <Spinner /> {workflow.title}
      <button type="button" className="link-button" onClick={() => go(workflow.href)}>
        {link}
      </button>
    </div>
  );
}
