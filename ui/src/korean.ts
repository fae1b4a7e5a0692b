// The program's own failures are Korean already; what the transport, the argument reader or the
// system says in English is put in Korean here, so a page never shows it raw.
const kHangul = /[\uac00-\ud7a3]/;

const systemTexts: [RegExp, string][] = [
  // The face tracker's answers about registered faces.
  [/^no registration store$/i, '얼굴 등록 파일을 쓸 수 없어요. 씬을 열고 얼굴 추적을 켠 뒤 다시 해 주세요.'],
  [/^tracker did not answer$/i, '얼굴 추적이 답하지 않았어요. 잠시 뒤에 다시 해 주세요.'],
  [/^invalid person id$/i, '등록된 얼굴의 번호가 맞지 않아요. 페이지를 새로 열고 다시 해 주세요.'],
  [/^person not registered$/i, '등록되지 않은 얼굴이에요. 목록이 바뀌었을 수 있어요.'],
  [/^name must contain/i, '이름은 1자부터 64자까지 적어 주세요.'],
  [/^slot out of range$/i, '출력 번호가 너무 커요. 더 작은 번호를 적어 주세요.'],
  [/^slot is reserved/i, '그 출력 번호는 다른 등록된 얼굴이 쓰고 있어요. 다른 번호를 적거나 그 얼굴을 먼저 지워 주세요.'],
  [/^unknown track$/i, '그 얼굴은 더 이상 추적되지 않아요. 얼굴이 보일 때 다시 해 주세요.'],
  [/^track is not currently visible$/i, '그 얼굴이 지금 보이지 않아요. 카메라 앞에 얼굴이 보일 때 다시 해 주세요.'],
  [/no such file or directory/i, '파일이나 폴더가 없어요.'],
  [/permission denied|operation not permitted/i, '권한이 없어요.'],
  [/file exists/i, '이미 있는 이름이에요.'],
  [/address already in use/i, '그 포트는 다른 프로그램이 쓰고 있어요.'],
  [/connection refused/i, '상대가 연결을 받지 않았어요.'],
  [/timed out|timeout/i, '시간 안에 답이 오지 않았어요.'],
  [/no space left/i, '디스크에 빈 곳이 없어요.'],
  [/is a directory/i, '파일이 아니라 폴더예요.'],
  [/not a directory/i, '폴더가 아니에요.'],
];

function reason(text: string, key: string): string {
  const range = /invalid value: integer `(-?\d+)`, expected (u16|u32|u64)/.exec(text);
  if (range) {
    const max = range[2] === 'u16' ? '65535' : range[2] === 'u32' ? '4294967295' : '18446744073709551615';
    return `'${key}' 값 ${range[1]}은(는) 0부터 ${max} 사이여야 해요.`;
  }
  if (/missing required key/.test(text)) return `'${key}' 값이 빠졌어요.`;
  const type = /invalid type: (.*), expected (.*)$/.exec(text);
  if (type) {
    const want = type[2];
    const what = /^u\d+$/.test(want)
      ? '0 이상의 정수'
      : /^f\d+$/.test(want)
        ? '숫자'
        : want === 'a string'
          ? '글자'
          : want === 'a boolean'
            ? '켜짐이나 꺼짐'
            : want === 'a sequence'
              ? '목록'
              : '알맞은 형식';
    return `'${key}' 값은 ${what}여야 해요.`;
  }
  return `'${key}' 값이 맞지 않아요.`;
}

// A Korean sentence that ends in the system's English words (": No such file or directory")
// gets those words in Korean; any other text stays as it is.
export function koTail(text: string): string {
  const m = /^(.*[\uac00-\ud7a3][^:]*): ([^\uac00-\ud7a3]+)$/s.exec(text);
  if (!m) return text;
  for (const [pattern, ko] of systemTexts) {
    if (pattern.test(m[2])) return `${m[1]}: ${ko}`;
  }
  return text;
}

const sourceNames: Record<string, string> = {
  ChingMu: 'ChingMu',
  OptiTrack: 'OptiTrack',
  Vicon: 'Vicon',
  'VMC In': 'VMC 입력',
  Rigwise: 'Rigwise',
};

// A problem the program found in the scene, in the words of the pages and with what to do.
export function issueText(message: string): string {
  const shared = /^(.+) #(\d+)이\(가\) (\d+)번 액터에도 연결돼 있어요$/.exec(message);
  if (shared) {
    const source = sourceNames[shared[1]] ?? shared[1];
    return `${source} ${shared[2]}번 몸 소스를 ${shared[3]}번 액터도 쓰고 있어요. 한 몸 소스는 한 액터만 쓸 수 있으니 둘 중 한 액터의 몸 소스 번호를 바꿔 주세요.`;
  }
  const port = /^포트 (\d+)을\(를\) (\d+)번 액터도 쓰고 있어요$/.exec(message);
  if (port) return `${message}. 두 액터가 같은 곳으로 보내지 않게 한 액터의 출력 포트를 바꿔 주세요.`;
  const rest: Record<string, string> = {
    '출력 포트가 없어요': '출력이 없어요. "출력 추가"로 보낼 곳을 하나 이상 정해 주세요.',
    '출력 포트가 0이에요': '출력 포트가 0이에요. 1부터 65535 사이의 포트를 적어 주세요.',
    '자체 리타겟: 캐릭터 FBX를 선택하세요': 'Rigwise 캐릭터 파일이 없어요. "캐릭터 파일"에서 FBX 파일을 골라 주세요.',
    '자체 리타겟을 켰지만 바디 슬롯이 다른 소스에 연결돼 있어요':
      'Rigwise를 켰지만 몸 소스가 다른 소스예요. 몸 소스를 Rigwise로 다시 골라 저장해 주세요.',
    '바디가 자체 리타겟인데 설정이 없어요': '몸 소스가 Rigwise인데 Rigwise 설정이 없어요. 몸 소스를 다시 골라 저장해 주세요.',
  };
  const dup = /^액터 id (\d+)이\(가\) 겹쳐요$/.exec(message);
  if (dup) {
    // Neither of the two can be changed or removed by its id: the file is where they are told apart.
    return `${message}. 씬 파일에 같은 번호의 액터가 둘 있어서 녹화하거나 고칠 수 없어요. 씬을 닫고 씬 파일에서 한 액터의 id를 바꾼 뒤 다시 열어 주세요.`;
  }
  return rest[message] ?? message;
}

export function koText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  const argsSaid = /^invalid args `[^`]*` for command `[^`]*`: (.*[\uac00-\ud7a3].*)$/s.exec(text);
  if (argsSaid) return `보낸 값이 맞지 않아요: ${argsSaid[1]}`;
  if (kHangul.test(text)) {
    // A Korean sentence that quotes the settings reader's English keeps only its own words.
    const quoted = /^(값이 맞지 않아요|본문이 맞지 않아요): (.*)$/.exec(text);
    if (quoted && !kHangul.test(quoted[2])) return `${quoted[1]}. 적은 값의 형식을 확인해 주세요.`;
    return koTail(text);
  }
  const args = /^invalid args `([^`]*)` for command `([^`]*)`: (.*)$/s.exec(text);
  if (args) return `보낸 값이 맞지 않아요: ${reason(args[3], args[1])}`;
  const missing = /^Command (\S+) not found$/.exec(text);
  if (missing) return `프로그램이 '${missing[1]}' 명령을 몰라요. 화면과 프로그램의 버전이 다를 수 있어요.`;
  if (/not allowed by ACL/.test(text)) return '이 화면에서는 그 명령을 쓸 수 없어요.';
  if (/state not managed/.test(text)) return '프로그램이 아직 준비 중이에요. 잠시 뒤에 다시 해 주세요.';
  if (/JSON Parse error|Unexpected token|Unexpected identifier|is not valid JSON/i.test(text)) {
    return '프로그램의 답을 읽지 못했어요. 프로그램과 연결이 끊겼을 수 있어요.';
  }
  if (/Failed to fetch|NetworkError|Load failed|network/i.test(text)) {
    return '프로그램과 연결이 끊겼어요. 프로그램이 실행 중인지 확인해 주세요.';
  }
  for (const [pattern, ko] of systemTexts) {
    if (pattern.test(text)) return ko;
  }
  return text.trim() === '' ? '알 수 없는 문제가 생겼어요.' : '프로그램이 요청을 처리하지 못했어요.';
}
