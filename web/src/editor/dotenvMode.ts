// The dotenv highlighter: one flag per line, set by the "=" that ends the key.
import { StreamLanguage, type StringStream } from '@codemirror/language';

interface DotenvState {
  afterKey: boolean;
}

function token(stream: StringStream, state: DotenvState): string | null {
  if (stream.sol()) state.afterKey = false;
  if (stream.eatSpace()) return null;
  if (!state.afterKey) {
    if (stream.peek() === '#') {
      stream.skipToEnd();
      return 'comment';
    }
    if (stream.match(/^export(?=\s)/)) return 'keyword';
    if (stream.match(/^[A-Za-z_][A-Za-z0-9_.]*/)) return 'propertyName';
    if (stream.eat('=')) {
      state.afterKey = true;
      return 'operator';
    }
    stream.next();
    return null;
  }
  const before = stream.pos > 0 ? stream.string[stream.pos - 1] : '';
  if (stream.peek() === '#' && /\s/.test(before)) {
    stream.skipToEnd();
    return 'comment';
  }
  if (stream.match(/^"(?:[^"\\]|\\.)*"?/) || stream.match(/^'[^']*'?/)) return 'string';
  // The value runs up to whitespace that opens a comment.
  if (stream.match(/^(?:\S|\s(?!\s*#))+/)) return 'string';
  stream.next();
  return null;
}

export const dotenvLanguage = StreamLanguage.define<DotenvState>({
  name: 'dotenv',
  startState: () => ({ afterKey: false }),
  copyState: (s) => ({ ...s }),
  token,
  languageData: { commentTokens: { line: '#' } },
});
