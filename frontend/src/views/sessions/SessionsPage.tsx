// The sessions page, loaded on its first visit.
import { PlaceholderView } from "../Placeholder";
import "./SessionsPage.css";

export default function SessionsPage() {
  return (
    <div className="sessions-page">
      <PlaceholderView title="会话" />
    </div>
  );
}
