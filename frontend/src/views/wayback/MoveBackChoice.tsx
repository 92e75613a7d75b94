// The move back of the conversations a move to the site changed, offered
// inside the confirmation of a way back (disconnect, restore of the
// originals, the revert before an uninstall): the dialog asks the back end
// what there is when it opens, offers the move with what it does and, when
// declined, says what stays where. The way back itself is one command: the
// back end runs the move first when chosen (its own checks: Codex closed,
// the locks, a journal per group), then the connection modes' way back and
// the config's, under one lock.
import { useEffect, useRef, useState } from "react";
import { core, migrationRecovery, type WayBackAction } from "../../api/commands";
import type { MoveBackStatus } from "../../api/generated/commands";
import { Note, Spinner, type Report } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { CallNote } from "../../ipc/callNote";
import { damagedRecordText, moveBackView, wayBackReport } from "./wayBackModel";
import "./MigrationDialog.css";

export interface MoveBackOffer {
  status: MoveBackStatus | null;
  loading: boolean;
  error: ErrorValue | null;
  chosen: boolean;
  choose: (on: boolean) => void;
  // Whether the way back is to move the conversations first.
  wanted: boolean;
}

// Asks what there is to move back while `active` (the confirmation is open).
export function useMoveBackOffer(active: boolean): MoveBackOffer {
  const [status, setStatus] = useState<MoveBackStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [chosen, choose] = useState(true);
  const asked = useRef(0);
  useEffect(() => {
    if (!active) return;
    const id = ++asked.current;
    setStatus(null);
    setError(null);
    choose(true);
    setLoading(true);
    migrationRecovery
      .moveBackStatus()
      .then((s) => id === asked.current && setStatus(s))
      .catch((e) => id === asked.current && setError(toErrorValue(e)))
      .finally(() => id === asked.current && setLoading(false));
    return () => {
      asked.current++;
    };
  }, [active]);
  // A record that cannot be read is set aside by the move back, which then says where.
  const offered = !!status && (status.threads > 0 || !!status.damaged_record);
  return { status, loading, error, chosen, choose, wanted: chosen && offered };
}

// How the page that starts a way back names it and says it is done; a page
// loaded in place of a lost one says its outcome in the same words.
export interface WayBackSaid {
  name: string;
  done: string;
}

// The way back with the move back when wanted, and its report.
export async function runWayBack(
  offer: Pick<MoveBackOffer, "wanted">,
  action: WayBackAction,
  agent: string,
  said: WayBackSaid,
): Promise<Report> {
  const done = await core.wayBack(agent, action, offer.wanted, new CallNote(said));
  return wayBackReport(done, said.done);
}

export function MoveBackChoice({ offer, disabled }: { offer: MoveBackOffer; disabled?: boolean }) {
  if (offer.loading)
    return (
      <p className="move-back" role="status">
        <Spinner /> 正在检查迁移过的对话…
      </p>
    );
  if (offer.error) return <ErrorBanner error={offer.error} />;
  const damaged = offer.status ? damagedRecordText(offer.status) : null;
  if (damaged)
    return (
      <section className="move-back" aria-label="迁移过的对话">
        <Note tone="warn">{damaged}</Note>
      </section>
    );
  const view = offer.status ? moveBackView(offer.status) : null;
  if (!view) return null;
  return (
    <section className="move-back" aria-label="迁移过的对话">
      <label className="transition-direction selected">
        <input
          type="checkbox"
          checked={offer.chosen}
          disabled={disabled}
          onChange={(e) => offer.choose(e.target.checked)}
        />
        <span>
          <strong>{view.offer}</strong>
          <span className="form-hint">{view.hint}</span>
        </span>
      </label>
      {view.running && <Note tone="warn">{view.running}</Note>}
      {!offer.chosen && <Note tone="warn">{view.decline}</Note>}
      {view.staying && <p className="form-hint">{view.staying}</p>}
    </section>
  );
}
