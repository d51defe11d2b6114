import { describe, expect, it } from 'vitest';
import zh from '../../src/texts/zh-CN.json';
import en from '../../src/texts/en.json';
import { lookup, lookupIn } from './texts';

describe('lookup', () => {
  const cases: Array<[string, Parameters<typeof lookup>, string]> = [
    ['own language', ['en', 'tray.quit'], 'Quit'],
    ['Chinese default', ['zh-CN', 'tray.quit'], '退出'],
    ['unknown key in both tables', ['en', 'light.sideways'], 'light.sideways'],
    ['placeholder filled', ['en', 'tray.status', { word: 'Isolated' }], '● Isolated'],
    ['placeholder without argument stays', ['en', 'light.allowed_temp'], 'Isolation paused · {time}'],
    ['other arguments leave it', ['en', 'light.allowed_temp', { min: 3 }], 'Isolation paused · {time}'],
    ['number argument as text', ['en', 'health.summary.warn', { n: 2 }], '2 items need attention'],
    ['a count of one, singular', ['en', 'health.summary.warn', { n: 1 }], '1 item needs attention'],
    ['a count of one as text', ['en', 'health.fix_partial', { n: '1' }], "1 item couldn't be fixed"],
    ['Chinese has one form', ['zh-CN', 'health.summary.warn', { n: 1 }], '有 1 项要处理'],
    ['argument without placeholder', ['en', 'tray.exit', { name: 'Tokyo', ms: 42 }], 'Channel: Tokyo'],
    ['value is not searched again', ['en', 'tray.status', { word: '{word}' }], '● {word}'],
    ['every occurrence', ['en', 'exit.addr.parsed', { scheme: 'socks5', host: 'h', port: 1 }], 'socks5 · h:1'],
  ];
  for (const [name, args, want] of cases) {
    it(name, () => expect(lookup(...args)).toBe(want));
  }

  it('falls back to Chinese for a key the English table lacks', () => {
    const small = { 'zh-CN': { 'tray.quit': '退出' }, en: {} };
    expect(lookupIn(small, 'en', 'tray.quit')).toBe('退出');
  });
});
describe('tables', () => {
  it('hold the same keys in the same order', () => {
    expect(Object.keys(en)).toEqual(Object.keys(zh));
    expect(Object.keys(zh)).toHaveLength(631);
  });
});
