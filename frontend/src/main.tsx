import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installKeyboardGuard } from "./core/keyboard";
import { installPageErrorWatch } from "./core/pageErrors";
import { PageFailureBoundary } from "./frame/PageRecovery";
import "./styles/app.css";

installPageErrorWatch(window);
installKeyboardGuard(document);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PageFailureBoundary>
        <App />
      </PageFailureBoundary>
    </StrictMode>,
  );
}
