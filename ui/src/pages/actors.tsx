// The open scene's actors, edited through `scene_set`; the scene's issues as the program finds
// them. Shows only what the commands answer; a failure shows its text.
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';
import { Actor, Scene, SceneIssue, useRemote, Workspace } from './common';

export function ActorsPage() {
  const [ws, setWs] = useState<Workspace | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [issues, setIssues] = useState<SceneIssue[]>([]);

  const reload = () => {
    invoke<Workspace>('workspace_get').then(
      (w) => {
        setWs(w);
        setIssues(w.issues);
        setError(null);
      },
      (e) => {
        setWs(null);
        setError(errorText(e));
      },
    );
  };
  useEffect(reload, []);
  useRemote(reload, setError);

  const apply = (scene: Scene) => {
    invoke<SceneIssue[]>('scene_set', { scene }).then(
      (found) => {
        setIssues(found);
        setError(null);
        reload();
      },
      (e) => setError(errorText(e)),
    );
  };
  const withActors = (f: (actors: Actor[]) => Actor[]) => {
    if (!ws) return;
    apply({ ...ws.scene, actors: f(ws.scene.actors.map((a) => ({ ...a }))) });
  };
  const change = (id: number, patch: Partial<Actor>) =>
    withActors((actors) => actors.map((a) => (a.id === id ? { ...a, ...patch } : a)));

  return (
    <section class="page" data-testid="actors-page">
      <div class="page-head">
        <h1>배우</h1>
        {ws && (
          <span class="open-scene" data-testid="actors-scene">
            {`씬: ${ws.scene_name ?? ws.scene.name}`}
          </span>
        )}
        {ws && (
          <button
            class="btn primary"
            data-testid="add-actor"
            onClick={() =>
              withActors((actors) => {
                const id = actors.reduce((m, a) => Math.max(m, a.id + 1), 0);
                return [...actors, { id, name: `Actor ${id}`, enabled: true, outputs: [{ host: null, port: 39539 + id }] }];
              })
            }
          >
            액터 추가
          </button>
        )}
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {issues.length > 0 && (
        <ul class="issues" data-testid="issues">
          {issues.map((i, n) => (
            <li key={n}>{i.actor === null ? i.message : `#${i.actor}: ${i.message}`}</li>
          ))}
        </ul>
      )}
      {ws &&
        (ws.scene.actors.length === 0 ? (
          <p class="empty">액터가 없어요.</p>
        ) : (
          <table class="grid" data-testid="actor-list">
            <thead>
              <tr>
                <th>id</th>
                <th>이름</th>
                <th>켜짐</th>
                <th>출력 포트</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {ws.scene.actors.map((a) => (
                <tr key={a.id} data-actor={a.id}>
                  <td>{a.id}</td>
                  <td>
                    <input
                      class="input"
                      data-field="name"
                      value={a.name}
                      onChange={(e) => change(a.id, { name: (e.target as HTMLInputElement).value })}
                    />
                  </td>
                  <td>
                    <input
                      type="checkbox"
                      data-field="enabled"
                      checked={a.enabled}
                      onChange={(e) => change(a.id, { enabled: (e.target as HTMLInputElement).checked })}
                    />
                  </td>
                  <td>
                    <input
                      class="input narrow"
                      data-field="port"
                      type="number"
                      value={a.outputs[0]?.port ?? ''}
                      onChange={(e) => {
                        const port = Number((e.target as HTMLInputElement).value);
                        const rest = a.outputs.slice(1);
                        change(a.id, { outputs: [{ ...(a.outputs[0] ?? { host: null }), port }, ...rest] });
                      }}
                    />
                  </td>
                  <td class="actions">
                    <button
                      class="btn danger"
                      data-action="remove"
                      onClick={() => withActors((actors) => actors.filter((x) => x.id !== a.id))}
                    >
                      빼기
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ))}
    </section>
  );
}
