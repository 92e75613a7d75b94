import type { Snapshot } from "../core/types";

// What the frame hands every page it renders.
export interface PageContext {
  snap: Snapshot;
  reload: () => Promise<void>;
  route: string;
  go: (route: string) => void;
}
