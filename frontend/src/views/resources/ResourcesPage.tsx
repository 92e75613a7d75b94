// The resource library (/tools/resources): the MCP servers, prompts, skills
// and projects this program keeps, and their state in each client. Each tab
// reads its library only when it is shown, and every change goes through the
// library's own command, which writes the client's files (MCP servers and
// prompts through the journaled client-file transaction, skills as verified
// copies with receipts) and answers with the library as it then stands.
import { PageHeader } from "../../components/Basics";
import { routeQuery } from "../../core/routes";
import { McpTab } from "./McpTab";
import { ProjectsTab } from "./ProjectsTab";
import { PromptsTab } from "./PromptsTab";
import { SkillsTab } from "./SkillsTab";
import { TABS, tabOf, type TabId } from "./resourcesModel";
import "./ResourcesPage.css";

export default function ResourcesPage({ route, go }: { route: string; go: (route: string) => void }) {
  const tab = tabOf(routeQuery(route));
  const open = (id: TabId) => go(`/tools/resources?tab=${id}`);
  return (
    <div className="page resources-page">
      <PageHeader
        title="资源库"
        subtitle="保存 MCP 服务器、提示词和技能，并按客户端启用或停用；项目记录一组启用状态，可一次应用。"
        actions={
          <button type="button" className="button" onClick={() => go("/overview")}>
            返回概览
          </button>
        }
      />
      <div className="tabs" role="tablist" aria-label="资源类型">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            id={`resources-tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls="resources-panel"
            className={tab === t.id ? "tab active" : "tab"}
            onClick={() => open(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="resources-panel" id="resources-panel" role="tabpanel" aria-labelledby={`resources-tab-${tab}`}>
        {tab === "mcp" && <McpTab />}
        {tab === "prompts" && <PromptsTab />}
        {tab === "skills" && <SkillsTab />}
        {tab === "projects" && <ProjectsTab />}
      </div>
    </div>
  );
}
