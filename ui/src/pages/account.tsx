// The account: sign up, the e-mailed code, sign in, a password reset and sign-out. The page
// shows only the account view the commands answer; a failure shows its text.
import { useEffect, useState } from 'preact/hooks';
import { errorText, invoke } from '../bridge';

export interface AccountView {
  email: string | null;
  last_email: string | null;
  signed_in_at: number;
  verify_email: string | null;
}

type Mode = 'sign_in' | 'sign_up' | 'reset';

function field(set: (v: string) => void) {
  return (e: Event) => set((e.target as HTMLInputElement).value);
}

export function AccountPage() {
  const [view, setView] = useState<AccountView | null>(null);
  const [mode, setMode] = useState<Mode>('sign_in');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [resetSent, setResetSent] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const show = (v: AccountView) => {
    setView(v);
    if (v.last_email && email === '') setEmail(v.last_email);
  };
  useEffect(() => {
    invoke<AccountView>('account_get').then(show, (e) => setError(errorText(e)));
  }, []);

  // Runs one command; an account view in the answer replaces the shown one.
  const run = (cmd: string, args: Record<string, unknown> = {}, done?: string) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    return invoke<AccountView | null>(cmd, args)
      .then(
        (v) => {
          if (v !== null) show(v);
          if (done) setNotice(done);
          setPassword('');
          setCode('');
          return true;
        },
        (e) => {
          setError(errorText(e));
          return false;
        },
      )
      .finally(() => setBusy(false));
  };

  const signedIn = view?.email ?? null;
  const pending = view?.verify_email ?? null;

  return (
    <section class="page" data-testid="account-page">
      <div class="page-head">
        <h1>계정</h1>
        <span class="open-scene" data-testid="account-state">
          {signedIn !== null ? `${signedIn}(으)로 로그인했어요` : pending !== null ? '메일 확인을 기다려요' : '로그인하지 않았어요'}
        </span>
      </div>
      {error !== null && (
        <p class="page-error" role="alert" data-testid="page-error">
          {error}
        </p>
      )}
      {notice !== null && (
        <p class="notice" data-testid="page-notice">
          {notice}
        </p>
      )}
      {signedIn !== null ? (
        <div class="card">
          <p>
            {signedIn}
            {view && view.signed_in_at > 0 && (
              <span class="muted"> · {new Date(view.signed_in_at * 1000).toLocaleString('ko-KR')}</span>
            )}
          </p>
          <button class="btn" data-testid="sign-out" disabled={busy} onClick={() => run('account_sign_out')}>
            로그아웃
          </button>
        </div>
      ) : pending !== null ? (
        <form
          class="card"
          onSubmit={(e) => {
            e.preventDefault();
            run('account_verify_email', { code });
          }}
        >
          <p>{pending}(으)로 보낸 6자리 코드를 넣어 주세요.</p>
          <div class="row">
            <input
              class="input narrow"
              data-testid="verify-code"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="123456"
              value={code}
              onInput={field(setCode)}
            />
            <button class="btn primary" data-testid="verify" type="submit" disabled={busy}>
              확인
            </button>
            <button
              class="btn"
              type="button"
              data-testid="resend-code"
              disabled={busy}
              onClick={() => run('account_resend_code', {}, '코드를 다시 보냈어요.')}
            >
              코드 다시 받기
            </button>
            <button
              class="btn"
              type="button"
              data-testid="cancel-verify"
              disabled={busy}
              onClick={() => run('account_cancel_verify')}
            >
              취소
            </button>
          </div>
        </form>
      ) : (
        <div class="card">
          <div class="tabs">
            {(
              [
                ['sign_in', '로그인'],
                ['sign_up', '가입'],
                ['reset', '비밀번호 재설정'],
              ] as [Mode, string][]
            ).map(([m, label]) => (
              <button
                key={m}
                type="button"
                class={m === mode ? 'tab active' : 'tab'}
                data-testid={`tab-${m}`}
                onClick={() => {
                  setMode(m);
                  setError(null);
                  setNotice(null);
                  setResetSent(false);
                }}
              >
                {label}
              </button>
            ))}
          </div>
          <form
            class="stack"
            onSubmit={(e) => {
              e.preventDefault();
              if (mode === 'sign_in') run('account_sign_in', { email, password });
              else if (mode === 'sign_up') run('account_sign_up', { email, password });
              else if (!resetSent) {
                run('account_send_reset', { email }, '메일로 받은 6자리 코드와 새 비밀번호를 넣어 주세요.').then(
                  (ok) => ok && setResetSent(true),
                );
              } else run('account_reset_password', { email, code, password });
            }}
          >
            <input
              class="input"
              data-testid="email"
              aria-label="이메일"
              type="email"
              autoComplete="email"
              placeholder="이메일"
              value={email}
              onInput={field(setEmail)}
            />
            {mode === 'reset' && resetSent && (
              <input
                class="input"
                data-testid="reset-code"
                inputMode="numeric"
                placeholder="메일로 받은 6자리 코드"
                value={code}
                onInput={field(setCode)}
              />
            )}
            {(mode !== 'reset' || resetSent) && (
              <input
                class="input"
                data-testid="password"
                aria-label="비밀번호"
                type="password"
                autoComplete={mode === 'sign_in' ? 'current-password' : 'new-password'}
                placeholder={mode === 'reset' ? '새 비밀번호 (8자 이상)' : mode === 'sign_up' ? '비밀번호 (8자 이상)' : '비밀번호'}
                value={password}
                onInput={field(setPassword)}
              />
            )}
            <button class="btn primary" data-testid="account-submit" type="submit" disabled={busy}>
              {mode === 'sign_in' ? '로그인' : mode === 'sign_up' ? '가입' : resetSent ? '비밀번호 바꾸기' : '코드 받기'}
            </button>
          </form>
        </div>
      )}
    </section>
  );
}
