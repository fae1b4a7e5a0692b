// The scene files: list, create, rename, duplicate, delete, open, switch and close. Shows only
// what the commands answer; a failure shows its text.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { Confirm, PageError, useLatest, useUnsaved } from '../form';
import { SceneEntry, useRemote, Workspace } from './common';
import { useTelemetry } from './live';

// The take that opening, switching or closing a scene ended, as the command answers it.
interface EndedTake {
  folder: string;
  files: number;
  errors: string[];
}

// What the scene change did with the take that ran: saved, saved in part, or not saved.
export function endedTakeText(take: EndedTake): string {
  if (take.errors.length === 0 && take.files === 0) return '진행 중이던 녹화를 멈췄어요. 녹화된 프레임이 없어서 저장한 테이크가 없어요.';
  if (take.errors.length === 0) return `진행 중이던 녹화를 멈추고 저장했어요: ${take.folder}`;
  if (take.files === 0) return `진행 중이던 녹화를 멈췄지만 저장하지 못했어요: ${take.errors[0]}`;
  return `진행 중이던 녹화를 멈추고 일부만 저장했어요: ${take.folder} (${take.errors.join(' / ')})`;
}

function when(seconds: number | null): string {
  if (seconds === null) return '-';
  return new Date(seconds * 1000).toLocaleString('ko-KR');
}

export function ScenesPage() {
  const [scenes, setScenes] = useState<SceneEntry[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [nameError, setNameError] = useState<string | null>(null);
  const latestList = useLatest();
  const latestOpen = useLatest();
  const [newName, setNewName] = useState('');
  // A name typed for a new scene is the user's until the scene is made: leaving asks first.
  useUnsaved(newName.trim() !== '');
  const [renaming, setRenaming] = useState<{ from: string; to: string } | null>(null);
  // So is a new name typed for a scene until the scene has it.
  useUnsaved(renaming !== null && renaming.to.trim() !== '' && renaming.to !== renaming.from);
  // A take belongs to the scene it started in: opening another one ends it, so that asks first.
  const t = useTelemetry(setError);
  const recording = t?.recording.active === true;
  const [changing, setChanging] = useState<{ cmd: 'scene_open' | 'scene_switch'; name: string } | null>(null);
  const [ended, setEnded] = useState<string | null>(null);

  const reload = () => {
    const list = latestList();
    invoke<SceneEntry[]>('scenes_list').then((s) => list() && setScenes(s), setError);
    const opened = latestOpen();
    invoke<Workspace>('workspace_get').then(
      (w) => opened() && setOpen(w.scene_name),
      () => opened() && setOpen(null),
    );
  };
  useEffect(reload, []);
  useRemote(reload, setError);

  const run = (cmd: string, args: Record<string, unknown> = {}) => {
    setBusy(true);
    setError(null);
    return invoke(cmd, args)
      .then(
        (answer) => {
          if (cmd === 'scene_open' || cmd === 'scene_switch' || cmd === 'scene_close') {
            setEnded(answer !== null && typeof answer === 'object' ? endedTakeText(answer as EndedTake) : null);
          }
          return true;
        },
        (e) => {
          setError(e);
          return false;
        },
      )
      .finally(() => {
        setBusy(false);
        reload();
      });
  };

  return (
    <section class="page" data-testid="scenes-page">
      <div class="page-head">
        <h1>씬</h1>
        <span class="open-scene" data-testid="open-scene">
          {open === null ? '열린 씬이 없어요' : `열린 씬: ${open}`}
        </span>
        {open !== null && (
          <button class="btn" data-testid="close-scene" disabled={busy} onClick={() => run('scene_close')}>
            닫기
          </button>
        )}
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (newName.trim() === '') {
            setNameError('새 씬의 이름을 적어 주세요.');
            return;
          }
          setNameError(null);
          run('scene_create', { name: newName }).then((ok) => ok && setNewName(''));
        }}
      >
        <input
          class="input"
          data-testid="new-scene-name"
          placeholder="새 씬 이름"
          aria-label="새 씬 이름"
          value={newName}
          onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
        />
        <button class="btn primary" data-testid="create-scene" type="submit" disabled={busy}>
          만들기
        </button>
        <span class="field-error inline" role={nameError ? 'alert' : undefined}>
          {nameError ?? ''}
        </span>
      </form>
      <PageError error={error} />
      {ended !== null && (
        <p class="notice" role="status" data-testid="ended-take">
          {ended}
        </p>
      )}
      {scenes === null ? (
        <p class="empty">불러오는 중이에요</p>
      ) : scenes.length === 0 ? (
        <p class="empty">씬이 없어요. 새 씬을 만들어 보세요.</p>
      ) : (
        <table class="grid" data-testid="scene-list">
          <thead>
            <tr>
              <th>이름</th>
              <th>액터</th>
              <th>포트</th>
              <th>수정한 때</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {scenes.map((s) => (
              <tr key={s.name} data-scene={s.name} class={s.name === open ? 'current' : ''}>
                <td>
                  {renaming?.from === s.name ? (
                    <form
                      onSubmit={(e) => {
                        e.preventDefault();
                        run('scene_rename', { old: s.name, new: renaming.to }).then((ok) => ok && setRenaming(null));
                      }}
                    >
                      <input
                        class="input"
                        aria-label="새 이름"
                        data-testid="rename-input"
                        value={renaming.to}
                        onInput={(e) => setRenaming({ from: s.name, to: (e.target as HTMLInputElement).value })}
                      />
                    </form>
                  ) : (
                    <span class="scene-name">{s.name}</span>
                  )}
                  {s.error !== null && (
                    <div class="scene-error" title={s.error}>
                      {/[\uac00-\ud7a3]/.test(s.error) ? s.error : '씬 파일을 읽지 못했어요. 깨졌거나 씬 파일이 아니에요.'}
                    </div>
                  )}
                </td>
                <td>{s.actors.join(', ')}</td>
                <td>{s.ports.join(', ')}</td>
                <td>{when(s.modified)}</td>
                <td class="actions">
                  <button
                    class="btn"
                    data-action="open"
                    aria-label={`${s.name} 열기`}
                    disabled={busy}
                    onClick={() => (recording ? setChanging({ cmd: 'scene_open', name: s.name }) : run('scene_open', { name: s.name }))}
                  >
                    열기
                  </button>
                  {open !== null && s.name !== open && (
                    <button
                      class="btn"
                      data-action="switch"
                      disabled={busy}
                      onClick={() =>
                        recording ? setChanging({ cmd: 'scene_switch', name: s.name }) : run('scene_switch', { name: s.name })
                      }
                    >
                      전환
                    </button>
                  )}
                  <button
                    class="btn"
                    data-action="rename"
                    disabled={busy}
                    onClick={() => setRenaming({ from: s.name, to: s.name })}
                  >
                    이름 바꾸기
                  </button>
                  <button
                    class="btn"
                    data-action="duplicate"
                    disabled={busy}
                    onClick={() => run('scene_duplicate', { name: s.name })}
                  >
                    복제
                  </button>
                  <button
                    class="btn danger"
                    data-action="delete"
                    disabled={busy}
                    aria-label={`${s.name} 삭제`}
                    onClick={() => setDeleting(s.name)}
                  >
                    삭제
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {changing !== null && (
        <Confirm
          title="녹화 중에 씬 바꾸기"
          no="이 씬에서 녹화 계속"
          yes={changing.cmd === 'scene_switch' ? '녹화 멈추고 전환' : '녹화 멈추고 열기'}
          onNo={() => setChanging(null)}
          onYes={() => {
            const { cmd, name } = changing;
            setChanging(null);
            void run(cmd, { name });
          }}
        >
          <p>{`지금 녹화 중이에요. '${changing.name}' 씬을 열면 녹화를 멈추고 지금까지의 테이크를 저장해요.`}</p>
        </Confirm>
      )}
      {deleting !== null && (
        <Confirm
          title="씬 삭제"
          yes="삭제"
          onNo={() => setDeleting(null)}
          onYes={() => {
            const name = deleting;
            setDeleting(null);
            void run('scene_delete', { name });
          }}
        >
          <p>{`'${deleting}' 씬 파일을 지울까요? 지운 씬은 되살릴 수 없어요.`}</p>
        </Confirm>
      )}
    </section>
  );
}
