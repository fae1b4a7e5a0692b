// The program's own failures are Korean already; what the transport, the argument reader or the
// system says in English is put in Korean here, so a page never shows it raw.
const kHangul = /[\uac00-\ud7a3]/;

const systemTexts: [RegExp, string][] = [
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

export function koText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  if (kHangul.test(text)) {
    // A Korean sentence that quotes the settings reader's English keeps only its own words.
    const quoted = /^(값이 맞지 않아요|본문이 맞지 않아요): (.*)$/.exec(text);
    if (quoted && !kHangul.test(quoted[2])) return `${quoted[1]}. 적은 값의 형식을 확인해 주세요.`;
    return text;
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
