// Chooses the view for the route; the frame surrounds all but onboarding.
import { ErrorBanner } from "../components/ErrorBanner";
import { LoadingPlaceholder } from "../components/Basics";
import { matchRoute } from "../core/routes";
import { useSnapshot } from "../state/SnapshotProvider";
import { Frame } from "./Frame";
import { renderPage } from "./pages";
import { useHashRoute } from "./useRoute";

function StartScreen() {
  const { error, reload } = useSnapshot();
  return (
    <div className="start-screen">
      <h1>正在打开助手</h1>
      {error ? (
        <>
          <ErrorBanner error={error} />
          <button type="button" className="button primary" onClick={() => void reload()}>
            重新连接桌面服务
          </button>
        </>
      ) : (
        <LoadingPlaceholder />
      )}
    </div>
  );
}

export function Router() {
  const { snap, error, reload } = useSnapshot();
  const [route, go] = useHashRoute();
  if (!snap) return <StartScreen />;
  const match = matchRoute(route);
  const view = renderPage(match.view, { snap, reload, route, go });
  if (!match.framed) return view;
  return (
    <Frame snap={snap} route={route} go={go}>
      <ErrorBanner error={error} />
      {view}
    </Frame>
  );
}
