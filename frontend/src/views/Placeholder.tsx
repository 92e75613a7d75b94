// Stands in for a page that is not part of the program yet: says what cannot
// be done here, and offers the pages that are.
import { EmptyState, PageHeader } from "../components/Basics";

interface PlaceholderProps {
  title: string;
  missing: string;
  links: { title: string; route: string }[];
  go: (route: string) => void;
}

export function PlaceholderView({ title, missing, links, go }: PlaceholderProps) {
  return (
    <div className="page placeholder-view" data-placeholder={title}>
      <PageHeader title={title} />
      <EmptyState
        title="此页面还未做好"
        description={missing}
        action={
          links.length > 0 && (
            <nav className="placeholder-links" aria-label="已可使用的页面">
              {links.map((link) => (
                <button key={link.route} type="button" className="button" onClick={() => go(link.route)}>
                  {/^[A-Za-z]/.test(link.title) ? `前往 ${link.title}` : `前往${link.title}`}
                </button>
              ))}
            </nav>
          )
        }
      />
    </div>
  );
}
