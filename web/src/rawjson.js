// JSON with every number kept as the text it was sent as: the values a station publishes are
// shortest round-trip doubles, and printing them through a JS number could change their text
// (1e21, -0, 5e-324 print differently, and a value past 2^53 loses digits as an integer).

// A number as sent: `text` is its token; Number(n) or +n gives the double.
export class RawNumber {
  constructor(text) {
    this.text = text;
  }
  valueOf() {
    return Number(this.text);
  }
  toString() {
    return this.text;
  }
}

export class JsonError extends Error {}

const DIGIT_0 = 48;
const DIGIT_9 = 57;

function isDigit(c) {
  return c >= DIGIT_0 && c <= DIGIT_9;
}

// Parses a JSON text; objects and arrays as usual, numbers as RawNumber. Throws JsonError.
export function parseRaw(text) {
  let i = 0;
  const n = text.length;

  const fail = (what) => {
    throw new JsonError(`${what} at offset ${i}`);
  };
  const skipSpace = () => {
    for (;;) {
      const c = text.charCodeAt(i);
      if (c === 32 || c === 10 || c === 13 || c === 9) ++i;
      else return;
    }
  };

  const string = () => {
    ++i; // the opening quote
    let out = '';
    let start = i;
    for (;;) {
      if (i >= n) fail('unterminated string');
      const c = text.charCodeAt(i);
      if (c === 34) {
        out += text.slice(start, i);
        ++i;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c !== 92) {
        ++i;
        continue;
      }
      out += text.slice(start, i);
      const e = text[i + 1];
      i += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const hex = text.slice(i, i + 4);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad \\u escape');
          out += String.fromCharCode(parseInt(hex, 16));
          i += 4;
          break;
        }
        default:
          i -= 1;
          fail('bad escape');
      }
      start = i;
    }
  };

  // -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
  const number = () => {
    const start = i;
    if (text.charCodeAt(i) === 45) ++i;
    if (text.charCodeAt(i) === DIGIT_0) {
      ++i;
    } else if (isDigit(text.charCodeAt(i))) {
      while (isDigit(text.charCodeAt(i))) ++i;
    } else {
      fail('bad number');
    }
    if (text.charCodeAt(i) === 46) {
      ++i;
      if (!isDigit(text.charCodeAt(i))) fail('bad fraction');
      while (isDigit(text.charCodeAt(i))) ++i;
    }
    const e = text.charCodeAt(i);
    if (e === 101 || e === 69) {
      ++i;
      const s = text.charCodeAt(i);
      if (s === 43 || s === 45) ++i;
      if (!isDigit(text.charCodeAt(i))) fail('bad exponent');
      while (isDigit(text.charCodeAt(i))) ++i;
    }
    return new RawNumber(text.slice(start, i));
  };

  const word = (w, v) => {
    if (text.startsWith(w, i)) {
      i += w.length;
      return v;
    }
    return fail('unexpected character');
  };

  const value = () => {
    skipSpace();
    const c = text.charCodeAt(i);
    if (c === 34) return string();
    if (c === 123) {
      ++i;
      const o = {};
      skipSpace();
      if (text.charCodeAt(i) === 125) {
        ++i;
        return o;
      }
      for (;;) {
        skipSpace();
        if (text.charCodeAt(i) !== 34) fail('expected a key');
        const key = string();
        skipSpace();
        if (text.charCodeAt(i) !== 58) fail("expected ':'");
        ++i;
        o[key] = value();
        skipSpace();
        const d = text.charCodeAt(i++);
        if (d === 125) return o;
        if (d !== 44) {
          --i;
          fail("expected ',' or '}'");
        }
      }
    }
    if (c === 91) {
      ++i;
      const a = [];
      skipSpace();
      if (text.charCodeAt(i) === 93) {
        ++i;
        return a;
      }
      for (;;) {
        a.push(value());
        skipSpace();
        const d = text.charCodeAt(i++);
        if (d === 93) return a;
        if (d !== 44) {
          --i;
          fail("expected ',' or ']'");
        }
      }
    }
    if (c === 45 || isDigit(c)) return number();
    if (c === 116) return word('true', true);
    if (c === 102) return word('false', false);
    if (c === 110) return word('null', null);
    return fail(i >= n ? 'unexpected end' : 'unexpected character');
  };

  const out = value();
  skipSpace();
  if (i < n) fail('text after the value');
  return out;
}
