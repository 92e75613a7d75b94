// Stands in for a page that is not part of the program yet.
import { EmptyState, PageHeader } from "../components/Basics";

export function PlaceholderView({ title }: { title: string }) {
  return (
    <div className="page placeholder-view" data-placeholder={title}>
      <PageHeader title={title} />
      <EmptyState title="此页面尚在准备中" description="该功能将在后续版本中提供。" />
    </div>
  );
}
