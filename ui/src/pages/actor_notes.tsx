// Why an actor moves nothing, in the program's words, where its rates are shown (the Overview's
// row and the Actors page's card): its Rigwise problem, and the inputs it takes from that get
// nothing because another receiver of ours holds their port.
import { koText } from '../korean';
import { ActorLive } from './live';

export function ActorNotes(props: { actor: ActorLive }) {
  const a = props.actor;
  return (
    <>
      {a.rigwise_problem != null && (
        <div class="muted" data-testid={`rigwise-problem-${a.id}`}>
          {koText(a.rigwise_problem)}
        </div>
      )}
      {(a.not_receiving ?? []).map((why, n) => (
        <div key={n} class="muted" data-testid={`not-receiving-${a.id}`}>
          {koText(why)}
        </div>
      ))}
    </>
  );
}
